// One instance per user: a named mutex marks the primary, and later launches
// hand it their arguments through a named pipe.
//
// The pipe's access list grants the user alone, it refuses remote clients,
// and it is created as the first instance of its name (so a pipe another
// program made under that name first is not served). The server still
// checks that each client's process belongs to the user, and each client
// that the server's does. A request is one 4-byte little-endian length and
// that many bytes of JSON {"args": [...], "cwd": "..."}; the answer is "ok".
// Every read and write on the pipe has a time limit.
#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "platform/windows/private_access.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

constexpr const char* kTarget = "quorril_lib::platform::single_instance";
// Both ends apply this bound of 1,048,576 bytes: forward refuses to send more, and read_message
// checks the announced length before it allocates the body.
constexpr uint32_t kMaxMessage = 1 << 20;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string last_error() { return windows::error_text(GetLastError()); }

// The security identifier of the user running process `pid`, as text.
Result<std::string> process_user_sid(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Error("cannot open process " + std::to_string(pid) + ": " + last_error());
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
    return Error("cannot read the token of process " + std::to_string(pid) + ": " + last_error());
  }
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error("cannot read the user of process " + std::to_string(pid) + ": " + last_error());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return Error("cannot convert a user identifier: " + last_error());
  }
  std::string out = windows::to_utf8(text);
  LocalFree(text);
  return out;
}

// One overlapped read or write of exactly `size` bytes within `timeout_ms`.
Result<void> transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD timeout_ms) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Error(last_error());
  // The deadline is fixed once, so partial transfers share it: with 5000 ms allowed and 3200 ms
  // spent on the first part, the rest gets 1800 ms. A size of zero succeeds without touching the
  // pipe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  DWORD done = 0;
  while (done < size) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    auto* p = static_cast<char*>(data) + done;
    BOOL ok = write ? WriteFile(pipe, p, size - done, nullptr, &ov)
                    : ReadFile(pipe, p, size - done, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return Error(last_error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    DWORD n = 0;
    // Past the deadline the wait becomes a zero-length poll, which still accepts a transfer that
    // has already finished.
    if (WaitForSingleObject(event.get(), static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) !=
        WAIT_OBJECT_0) {
      // The system may use ov and the caller's buffer until the operation ends, so after the
      // cancel this waits for it to finish; returning earlier would leave it working on dead stack
      // memory.
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      return Error("timed out");
    }
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) return Error(last_error());
    if (n == 0 && !write) return Error("the other side closed the pipe");
    done += n;
  }
  return {};
}

// The time limit applies to the length and to the body separately, so a call with 2000 ms can last
// about 4000 ms. A zero length gives an empty string.
Result<std::string> read_message(HANDLE pipe, DWORD timeout_ms) {
  unsigned char length[4];
  if (auto r = transfer(pipe, false, length, 4, timeout_ms); !r) return std::move(r).error();
  // Bytes 44, 1, 0, 0 give 44 + 1 * 256 = 300. Reading them as unsigned char keeps values above
  // 127 from being sign-extended.
  const uint32_t n = uint32_t{length[0]} | uint32_t{length[1]} << 8 | uint32_t{length[2]} << 16 |
                     uint32_t{length[3]} << 24;
  if (n > kMaxMessage) return Error("message too large");
  std::string body(n, '\0');
  if (n > 0) {
    if (auto r = transfer(pipe, false, body.data(), n, timeout_ms); !r) return std::move(r).error();
  }
  return body;
}

class NamedSingleInstance final : public SingleInstance {
 public:
  explicit NamedSingleInstance(std::string name) : name_(std::move(name)) {}

  ~NamedSingleInstance() override {
    if (thread_.joinable()) {
      // The event is set before the join because serve otherwise waits for a client without limit.
      // The join also waits out a handler that is still running.
      SetEvent(stop_.get());
      thread_.join();
    }
  }

  // True means this process is now the primary, false that the mutex already existed. The mutex
  // and pipe stay in locals until the last step that can return an error, so an early return
  // closes them and gives up the claim.
  Result<bool> acquire(Handler handler) override {
    auto names = resolve_names();
    if (!names) return std::move(names).error();
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name_.c_str()));
    if (!mutex) return Error("Failed to create the instance mutex: " + last_error());
    // Nobody waits on the mutex: its existence is the mark, and Windows removes it with its last
    // handle, even after a crash. CreateMutexW also succeeds for an existing name, so the last
    // error has to tell the two cases apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;

    const std::wstring sddl = L"D:P(A;;GA;;;" + windows::to_wide(user_sid_) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return Error("Failed to build the instance pipe's access list: " + last_error());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Handle pipe(CreateNamedPipeW(
        pipe_name_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
        0, &sa));
    // Saved at once because LocalFree may change the last error.
    const DWORD pipe_error = GetLastError();
    LocalFree(sd);
    if (!pipe || pipe.get() == INVALID_HANDLE_VALUE) {
      pipe.release();
      return Error("Failed to create the instance pipe: " + windows::error_text(pipe_error));
    }
    // Manual-reset, so a stop signalled while a client is being handled is still set when serve
    // checks for it.
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) return Error("Failed to create an event: " + last_error());
    mutex_ = std::move(mutex);
    pipe_ = std::move(pipe);
    handler_ = std::move(handler);
    // Started last: serve reads pipe_, stop_, handler_ and user_sid_ without a lock, so they must
    // be in place beforehand.
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  Result<void> forward(const ForwardedLaunch& launch) override {
    auto names = resolve_names();
    if (!names) return std::move(names).error();
    std::string message = encode_launch(launch);
    if (message.size() > kMaxMessage) return Error("Failed to forward the launch: too long");
    // The primary may hold the mutex a moment before its pipe exists, or be
    // busy with another launch.
    std::string error;
    // Forty tries with a 50 ms sleep give the primary at least 2 seconds; waiting on a busy pipe
    // can add up to 50 ms per try, about 4 seconds in all. A failure to open the pipe is retried,
    // but a failure after that ends the call.
    for (int attempt = 0; attempt < 40; ++attempt) {
      // SECURITY_IDENTIFICATION lets the server learn who the client is but not act in its name,
      // which matters because the server's user is checked only once the connection is open.
      Handle pipe(CreateFileW(
          pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      if (pipe.get() == INVALID_HANDLE_VALUE) {
        pipe.release();
        const DWORD code = GetLastError();
        error = windows::error_text(code);
        if (code == ERROR_PIPE_BUSY) WaitNamedPipeW(pipe_name_.c_str(), 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      ULONG server_pid = 0;
      if (!GetNamedPipeServerProcessId(pipe.get(), &server_pid)) {
        return Error("Failed to identify the running instance: " + last_error());
      }
      auto owner = process_user_sid(server_pid);
      // This comes before the first write, so the arguments and working directory do not reach
      // another user's pipe. A failed lookup counts as a mismatch.
      if (!owner || *owner != user_sid_) {
        return Error("Failed to reach the running instance: the pipe belongs to another user");
      }
      const auto n = static_cast<uint32_t>(message.size());
      unsigned char length[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 24)};
      char ack[2] = {};
      auto sent = transfer(pipe.get(), true, length, 4, 5000);
      if (sent) sent = transfer(pipe.get(), true, message.data(), n, 5000);
      if (sent) sent = transfer(pipe.get(), false, ack, 2, 5000);
      if (!sent) {
        return Error("The running instance did not acknowledge the request",
                     std::move(sent).error());
      }
      if (std::memcmp(ack, "ok", 2) != 0) {
        return Error("The running instance did not acknowledge the request",
                     Error("unexpected reply"));
      }
      return {};
    }
    return Error("Failed to reach the running instance: " + error);
  }

 private:
  // The user's identifier is part of both names, which keeps users apart: name app and user
  // S-1-5-21-7 give Local\app-S-1-5-21-7 and \\.\pipe\app-S-1-5-21-7. A failed lookup leaves
  // user_sid_ empty, so the next call tries again.
  Result<void> resolve_names() {
    if (!user_sid_.empty()) return {};
    auto sid = windows::current_user_sid();
    if (!sid) return Error("Failed to identify the current user", std::move(sid).error());
    user_sid_ = *sid;
    const std::wstring base = windows::to_wide(name_ + "-" + user_sid_);
    mutex_name_ = L"Local\\" + base;
    pipe_name_ = L"\\\\.\\pipe\\" + base;
    return {};
  }

  // One pipe instance is reused: connect, handle, disconnect, repeat. Clients are therefore served
  // one at a time, and the others find the pipe busy and retry in forward.
  void serve() {
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = connected.get();
      ResetEvent(connected.get());
      BOOL ok = ConnectNamedPipe(pipe_.get(), &ov);
      const DWORD code = GetLastError();
      if (!ok && code == ERROR_IO_PENDING) {
        HANDLE wait[2] = {stop_.get(), connected.get()};
        DWORD n = 0;
        if (WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
          CancelIoEx(pipe_.get(), &ov);
          GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
          return;
        }
        ok = GetOverlappedResult(pipe_.get(), &ov, &n, FALSE);
      } else if (!ok && code == ERROR_PIPE_CONNECTED) {
        // A client that connected before ConnectNamedPipe was called is reported as a failure with
        // this code, though the connection is usable.
        ok = TRUE;
      }
      if (ok) handle_client();
      // Needed after a refused or failed client too: the instance accepts a new connection only
      // once the previous one is disconnected.
      DisconnectNamedPipe(pipe_.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  void handle_client() {
    ULONG pid = 0;
    auto owner = GetNamedPipeClientProcessId(pipe_.get(), &pid)
                     ? process_user_sid(pid)
                     : Result<std::string>(Error(last_error()));
    if (!owner || *owner != user_sid_) {
      QLOG_WARN(kTarget, "Refused a launch request from another user ({})",
                owner ? *owner : owner.error().full());
      return;
    }
    auto data = read_message(pipe_.get(), 2000);
    if (!data) {
      QLOG_WARN(kTarget, "Failed to read a launch request: {}", data.error().full());
      return;
    }
    auto launch = decode_launch(*data);
    if (!launch) {
      QLOG_WARN(kTarget, "Malformed launch request: {}", launch.error().message());
      return;
    }
    char ack[2] = {'o', 'k'};
    // The answer confirms only that the request was decoded. The handler runs afterwards, so a
    // slow one cannot make this client time out.
    if (transfer(pipe_.get(), true, ack, 2, 2000)) {
      // Disconnecting drops what the client has not read yet: wait (briefly)
      // for it to close its end after reading the answer.
      char rest = 0;
      // The result is ignored because the client closing its end normally shows up here as an
      // error.
      [[maybe_unused]] auto closed = transfer(pipe_.get(), false, &rest, 1, 1000);
    }
    // Runs on the server thread, even when the answer could not be delivered, and holds up the
    // next client until it returns.
    if (handler_) handler_(std::move(*launch));
  }

  std::string name_;
  std::string user_sid_;
  std::wstring mutex_name_;
  std::wstring pipe_name_;
  Handle mutex_;
  Handle pipe_;
  Handle stop_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_named_single_instance(std::string name) {
  return std::make_shared<NamedSingleInstance>(std::move(name));
}

}  // namespace quorril::platform::win32
