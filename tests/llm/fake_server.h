// A scripted HTTP/1.1 server on 127.0.0.1 for the language-model tests: it
// stands in for an Ollama server or an OpenAI-compatible service. Requests
// are parsed with Boost.Beast and recorded; a handler per test answers them,
// whole or as a chunked stream written piece by piece, or stalls (for the
// client's time limits). Connections are kept alive like a real server's.
//
// Owner of its threads: the server. The accept thread and one thread per
// connection end in the destructor, which closes every socket and wakes any
// stalled handler.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorril::llm::testing {

class FakeServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  };

  class Reply {
   public:
    // A whole response.
    void send(int status, const std::string& body,
              const std::string& content_type = "application/json") {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      head += "Content-Type: " + content_type + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      write(head + body);
    }
    // A chunked response: begin, then pieces, then end.
    void begin_stream(int status) {
      write("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
            "\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    void piece(const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      write(std::string(size) + data + "\r\n");
    }
    void end_stream() { write("0\r\n\r\n"); }
    // Only the status line and headers of a response whose body never comes.
    void headers_only(int status, size_t content_length) {
      write("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(content_length) + "\r\n\r\n");
    }
    // Waits up to `d`, returning early when the server stops.
    void stall(std::chrono::milliseconds d) { server_->wait_stop(d); }
    // Closes the connection without an answer.
    void drop() { dropped_ = true; }

   private:
    friend class FakeServer;
    static std::string reason(int status) {
      switch (status) {
        case 200:
          return "OK";
        case 401:
          return "Unauthorized";
        case 403:
          return "Forbidden";
        case 404:
          return "Not Found";
        case 500:
          return "Internal Server Error";
        default:
          return "Status";
      }
    }
    void write(const std::string& data) {
      boost::system::error_code ec;
      boost::asio::write(*socket_, boost::asio::buffer(data), ec);
    }
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    FakeServer* server_ = nullptr;
    bool dropped_ = false;
  };

  using Handler = std::function<void(const Request&, Reply&)>;

  // Listens on `address` (a loopback address) and `port` (0: any free one).
  explicit FakeServer(Handler handler, const std::string& address = "127.0.0.1", uint16_t port = 0)
      : handler_(std::move(handler)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address(address), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    // Wakes the blocking accept (closing alone does not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) {
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : connection_threads_) t.join();
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  void wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      sockets_.push_back(socket);
      connection_threads_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*socket, buffer, req, ec);
      if (ec) return;
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      Reply reply;
      reply.socket_ = socket.get();
      reply.server_ = this;
      handler_(r, reply);
      if (reply.dropped_) {
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> connection_threads_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
inline uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace quorril::llm::testing
