// The clipboard through X11 selections.
//
// One connection and one hidden window per backend object. Every Xlib call
// runs under `mu_`; a serving thread answers SelectionRequest events whenever
// no caller is inside, so the content written stays available to other
// applications until one of them takes the selection over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace quorril::platform::linux_x11 {

namespace {

// Moves text and images through the CLIPBOARD selection, both as a requestor of other owners'
// content and as an owner that answers requests. A set call stores the content and then takes the
// selection; dispatch answers requests out of that store until a SelectionClear empties it. A get
// call returns the store while we own the selection, else convert asks the owner and waits for the
// reply. Both the serving thread and wait_for pass events to dispatch, so other applications are
// still answered while a caller waits.
constexpr const char* kTarget = "quorril_lib::clipboard::x11";
using Clock = std::chrono::steady_clock;
// Counted anew for each wait_for call, so an INCR transfer may take longer in total as long as
// each piece arrives in time.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1500);

Result<std::vector<uint8_t>> encode_png(const ClipboardImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only computes the size; the second call writes the bytes. A row
  // stride of 0 means packed rows, width * 4 bytes each. The length of the pixel buffer is not
  // passed, so the caller must have checked it.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return Error(std::string("PNG encoding failed: ") + png.message);
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return Error(std::string("PNG encoding failed: ") + png.message);
  out.resize(size);
  return out;
}

Result<ClipboardImage> decode_png(const std::vector<uint8_t>& bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return Error(std::string("PNG decoding failed: ") + png.message);
  // Set after the header is read, because that call fills in the file's own format. RGBA makes
  // libpng convert to 4 bytes per pixel.
  png.format = PNG_FORMAT_RGBA;
  // PNG dimensions stay below 2^31, so the 64-bit product cannot wrap. 32768 by 32768 gives
  // exactly 2^32 bytes and passes; one more row is refused before memory is reserved.
  uint64_t size = uint64_t{png.width} * png.height * 4;
  if (size > (uint64_t{1} << 32)) {
    // png_image_finish_read releases libpng's state itself, but this exit never reaches it.
    png_image_free(&png);
    return Error("PNG image too large");
  }
  ClipboardImage image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(size);
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr))
    return Error(std::string("PNG decoding failed: ") + png.message);
  return image;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(DisplayPtr display) : dpy_(std::move(display)) {
    Display* d = dpy_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Property events on our own window drive server_time and the receiving side of INCR.
    // Selection events arrive without any mask.
    XSelectInput(d, window_, PropertyChangeMask);
    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    plain_ = atom("text/plain");
    png_ = atom("image/png");
    property_ = atom("QUORRIL_SELECTION");
    stamp_property_ = atom("QUORRIL_TIMESTAMP");
    long max = XExtendedMaxRequestSize(d);
    if (max == 0) max = XMaxRequestSize(d);
    // Request sizes count 4-byte units; 1024 bytes are left for the request header. A limit of
    // 65535 units gives 65535 * 4 - 1024 = 261116 bytes, just under the 256 KiB cap.
    chunk_ = std::min<size_t>(static_cast<size_t>(max) * 4 - 1024, 256 * 1024);
    XFlush(d);
    // Without a pipe the serving thread polls the connection alone and notices stop_ at its 100 ms
    // time-out.
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started last, since the thread uses the window, the atoms and the pipe at once.
    server_ = std::thread([this] { serve(); });
  }

  ~X11Clipboard() override {
    // Set before the wake byte is written, so the woken thread sees it and leaves its loop. The
    // window and the pipe are released only after the join, when nothing else uses them.
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    server_.join();
    {
      std::lock_guard lock(mu_);
      XDestroyWindow(dpy_.get(), window_);
      XSync(dpy_.get(), False);
      unregister_display(dpy_.get());
    }
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  Result<std::string> get_text() override {
    std::lock_guard lock(mu_);
    if (owned()) {
      if (!owned_is_text_) return Error("The clipboard holds no text");
      return owned_text_;
    }
    // Tried in order of preference. A refusal or a time-out moves on to the next target, so a
    // silent owner can hold the call, and mu_, for three time-outs, 4.5 seconds. An empty
    // clipboard ends the loop at once.
    for (Atom target : {utf8_, plain_utf8_, static_cast<Atom>(XA_STRING)}) {
      Atom type = None;
      auto r = convert(target, &type);
      // Some owners answer every request with what they hold (xclip with an
      // image sends its PNG bytes for UTF8_STRING): only a text type is text,
      // so an image is kept, and put back, as an image.
      if (r.ok() && is_text_type(type)) return std::string(r->begin(), r->end());
      if (!r.ok() && r.error().kind() == "empty") return Error(r.error().message());
    }
    return Error("The clipboard holds no text");
  }

  Result<ClipboardImage> get_image() override {
    std::lock_guard lock(mu_);
    if (owned()) {
      if (owned_is_text_) return Error("The clipboard holds no image");
      return decode_png(owned_png_);
    }
    auto r = convert(png_);
    if (!r.ok()) return Error("The clipboard holds no image");
    return decode_png(*r);
  }

  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    owned_text_.assign(text);
    owned_png_.clear();
    owned_is_text_ = true;
    return take_ownership();
  }

  Result<void> set_image(const ClipboardImage& image) override {
    // encode_png reads width * height * 4 bytes from the buffer, so a shorter one would be read
    // past its end. A 10 by 10 image needs exactly 400 bytes.
    if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
      return Error("image size does not match its dimensions");
    // Compressed before the lock is taken, so a large image does not keep the serving thread from
    // answering requests.
    auto png = encode_png(image);
    if (!png.ok()) return std::move(png).error();
    std::lock_guard lock(mu_);
    owned_png_ = std::move(png).value();
    owned_text_.clear();
    owned_is_text_ = false;
    return take_ownership();
  }

 private:
  // Holds its own copy of the data, so new content or a lost selection does not disturb a transfer
  // under way. `started` is renewed with each piece and thus marks the last progress.
  struct Transfer {  // one INCR transfer to a requestor
    Window requestor;
    Atom property;
    Atom type;
    std::vector<uint8_t> data;
    size_t offset = 0;
    Clock::time_point started;
  };

  // The server is asked too, because a SelectionClear may still be waiting unread while owning_ is
  // true.
  bool owned() const { return owning_ && XGetSelectionOwner(dpy_.get(), clipboard_) == window_; }

  // A server timestamp, from a zero-length append to our own window.
  Time server_time() {
    Display* d = dpy_.get();
    // Appending nothing leaves the property's data as it is but still raises a PropertyNotify,
    // which carries the server's time. If none arrives in time, CurrentTime is returned.
    XChangeProperty(d, window_, stamp_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    Time t = CurrentTime;
    wait_for([&](XEvent& e) {
      if (e.type == PropertyNotify && e.xproperty.window == window_ &&
          e.xproperty.atom == stamp_property_) {
        t = e.xproperty.time;
        return true;
      }
      return false;
    });
    return t;
  }

  Result<void> take_ownership() {
    Display* d = dpy_.get();
    owned_since_ = server_time();
    XSetSelectionOwner(d, clipboard_, window_, owned_since_);
    XFlush(d);
    // XSetSelectionOwner reports no result, and the server ignores a request with an outdated
    // time, so only asking for the owner shows whether it worked.
    if (XGetSelectionOwner(d, clipboard_) != window_) {
      owning_ = false;
      return Error("Failed to take ownership of the CLIPBOARD selection");
    }
    owning_ = true;
    return {};
  }

  // Runs the event loop until `match` accepts an event or the reply time is
  // over; every other event is served as usual. False on time-out.
  bool wait_for(const std::function<bool(XEvent&)>& match) {
    // The caller holds mu_ throughout. `match` sees each event first and keeps the one it accepts
    // from dispatch. The deadline is checked once the queue is empty.
    Display* d = dpy_.get();
    auto deadline = Clock::now() + kReplyTimeout;
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (match(e)) return true;
        dispatch(e);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
    }
  }

  Result<std::vector<uint8_t>> read_property(bool remove, Atom* type_out) {
    Display* d = dpy_.get();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for the whole property in one read. With `remove` the server deletes it after a
    // complete read, which also tells an INCR sender to go on. A property that does not exist
    // gives type None and no bytes, not an error.
    if (XGetWindowProperty(d, window_, property_, 0, LONG_MAX / 4, remove ? True : False,
                           AnyPropertyType, &type, &format, &items, &after, &data) != Success)
      return Error("Failed to read the selection property");
    // Xlib returns format 32 items as C longs, so where long has 8 bytes one item takes 8 bytes
    // here, not 4.
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::vector<uint8_t> out(data, data + items * unit);
    if (data) XFree(data);
    if (type_out) *type_out = type;
    return out;
  }

  // Errors of kind "empty" mean nobody owns the clipboard.
  bool is_text_type(Atom type) const {
    return type == utf8_ || type == plain_utf8_ || type == XA_STRING || type == text_ ||
           type == plain_;
  }

  // Asks the selection's owner for `target` and reads the answer, following
  // INCR transfers; `type_out` receives the type the owner gave its answer.
  Result<std::vector<uint8_t>> convert(Atom target, Atom* type_out = nullptr) {
    Display* d = dpy_.get();
    if (XGetSelectionOwner(d, clipboard_) == None)
      return Error("The clipboard is empty").with_kind("empty");
    // Clears what an earlier conversion may have left, so that old data is not taken for this
    // answer.
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d);
    Atom got = None;
    bool answered = wait_for([&](XEvent& e) {
      if (e.type == SelectionNotify && e.xselection.requestor == window_ &&
          e.xselection.selection == clipboard_) {
        got = e.xselection.property;
        return true;
      }
      return false;
    });
    if (!answered) return Error("The clipboard owner did not answer");
    if (got == None) return Error("The clipboard content is not available in this format");
    Atom type = None;
    // Deleting the property on this read is the signal for an INCR owner to send its first piece.
    auto first = read_property(true, &type);
    if (!first.ok()) return first;
    if (type_out) *type_out = type;
    if (type != incr_) return first;
    std::vector<uint8_t> all;
    for (bool first_part = true;; first_part = false) {
      // Each new value is one piece, and reading it with deletion asks for the next. A piece of
      // zero length ends the transfer.
      bool more = wait_for([&](XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ &&
               e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
      });
      if (!more) return Error("The clipboard transfer stopped");
      Atom part_type = None;
      auto part = read_property(true, &part_type);
      // The first answer had the type INCR; the real type of the content comes only with the
      // pieces.
      if (first_part && type_out) *type_out = part_type;
      if (!part.ok()) return part;
      if (part->empty()) return all;
      all.insert(all.end(), part->begin(), part->end());
    }
  }

  std::vector<Atom> offered() const {
    // MULTIPLE is not listed because on_request refuses it. Atom is an unsigned long, so the
    // vector already has the layout Xlib expects for format 32.
    std::vector<Atom> t{targets_, timestamp_};
    if (owned_is_text_) {
      t.insert(t.end(), {utf8_, plain_utf8_, static_cast<Atom>(XA_STRING), text_, plain_});
    } else {
      t.push_back(png_);
    }
    return t;
  }

  // Callers write the property before this, since the requestor reads it as soon as the event
  // arrives. A property of None tells it that the request was refused.
  void answer(const XSelectionRequestEvent& req, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = req.display;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = property;
    reply.xselection.time = req.time;
    XSendEvent(dpy_.get(), req.requestor, False, NoEventMask, &reply);
  }

  void on_request(const XSelectionRequestEvent& req) {
    Display* d = dpy_.get();
    Atom property = req.property == None ? req.target : req.property;  // obsolete clients
    // A request stamped before we took the selection was meant for an earlier owner and is
    // refused.
    bool ours = owning_ && req.selection == clipboard_ && req.owner == window_ &&
                (req.time == CurrentTime || req.time >= owned_since_);
    if (!ours || req.target == multiple_) {
      answer(req, None);
      return;
    }
    if (req.target == targets_) {
      auto t = offered();
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(t.data()), static_cast<int>(t.size()));
      answer(req, property);
      return;
    }
    if (req.target == timestamp_) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      answer(req, property);
      return;
    }
    const std::vector<uint8_t>* bytes = nullptr;
    std::vector<uint8_t> text_bytes;
    Atom type = req.target;
    if (owned_is_text_ &&
        (req.target == utf8_ || req.target == plain_utf8_ || req.target == XA_STRING ||
         req.target == text_ || req.target == plain_)) {
      text_bytes.assign(owned_text_.begin(), owned_text_.end());
      bytes = &text_bytes;
      // TEXT lets the owner choose the encoding, so the answer names the actual one.
      if (req.target == text_) type = utf8_;
    } else if (!owned_is_text_ && req.target == png_) {
      bytes = &owned_png_;
    }
    if (!bytes) {
      answer(req, None);
      return;
    }
    if (bytes->size() <= chunk_) {
      XChangeProperty(d, req.requestor, property, type, 8, PropModeReplace, bytes->data(),
                      static_cast<int>(bytes->size()));
      answer(req, property);
      return;
    }
    // Large content: announce INCR and send it piece by piece as the
    // requestor deletes the property.
    XSelectInput(d, req.requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes->size());
    XChangeProperty(d, req.requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    answer(req, property);
    transfers_.push_back(Transfer{req.requestor, property, type, *bytes, 0, Clock::now()});
  }

  void on_property_delete(const XPropertyEvent& ev) {
    Display* d = dpy_.get();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      // With chunk_ at 262144, 600000 bytes go out as 262144, 262144 and 75712. The next deletion
      // finds nothing left, and the write of 0 bytes tells the requestor that the content is
      // complete.
      size_t n = std::min(chunk_, it->data.size() - it->offset);
      XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data.data() + it->offset, static_cast<int>(n));
      it->offset += n;
      it->started = Clock::now();
      if (n == 0) {
        XSelectInput(d, it->requestor, NoEventMask);
        transfers_.erase(it);
      }
      return;
    }
  }

  void dispatch(XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        on_request(e.xselectionrequest);
        break;
      case SelectionClear:
        if (e.xselectionclear.selection == clipboard_) {
          owning_ = false;
          owned_text_.clear();
          owned_png_.clear();
        }
        break;
      case PropertyNotify:
        // New values matter only to the matchers in wait_for; here a deletion means that a
        // requestor has taken its piece.
        if (e.xproperty.state == PropertyDelete) on_property_delete(e.xproperty);
        break;
      default:
        break;
    }
  }

  void serve() {
    Display* d = dpy_.get();
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          dispatch(e);
        }
        // Requestors that stopped reading are given up after a while.
        auto now = Clock::now();
        transfers_.remove_if(
            [&](const Transfer& t) { return now - t.started > std::chrono::seconds(10); });
        XFlush(d);
      }
      // Polled without mu_, so callers can get in. They may also have read events into Xlib's
      // queue, where the socket no longer shows them; the 100 ms limit bounds how long those wait.
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, wake_[0] >= 0 ? 2 : 1, 100);
    }
  }

  // Declared first and so destroyed last: the connection closes after the other members are gone.
  DisplayPtr dpy_;
  std::mutex mu_;
  Window window_ = 0;
  Atom clipboard_, targets_, multiple_, timestamp_, incr_, utf8_, text_, plain_utf8_, plain_, png_,
      property_, stamp_property_;
  size_t chunk_ = 65536;
  bool owning_ = false;
  bool owned_is_text_ = true;
  Time owned_since_ = CurrentTime;
  std::string owned_text_;
  std::vector<uint8_t> owned_png_;
  std::list<Transfer> transfers_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread server_;
};

}  // namespace

Result<std::shared_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name) {
  auto d = open_display(display_name);
  if (!d.ok()) return std::move(d).error();
  QLOG_DEBUG(kTarget, "X11 clipboard opened");
  return std::shared_ptr<Clipboard>(std::make_shared<X11Clipboard>(std::move(d).value()));
}

}  // namespace quorril::platform::linux_x11
