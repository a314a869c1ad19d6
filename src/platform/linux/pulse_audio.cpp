/*
 * Captures and plays sound and reads or sets the master volume through a PulseAudio server. Host
 * and volume requests, like each new stream, open their own Connection, start an asynchronous
 * libpulse operation under its lock and sleep until a callback on the loop thread signals them.
 * Device objects hold only a copied description and a client name, and connect anew when a stream
 * is built; the stream then owns that connection until it is destroyed. Locks are declared after
 * the connection they guard, so they are released before it stops its loop.
 */
#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quorril::platform::linux_pulse {
namespace {

// ---------------------------------------------------------------------------
// A connection: a threaded main loop with its context, connected on creation.
// Every call into libpulse happens with the loop locked.

class Connection {
 public:
  // Returns a connection that is ready for requests, or an Error once the server refuses or the
  // deadline passes. The lock is not held on return; callers take their own.
  static Result<std::unique_ptr<Connection>> open(const std::string& client_name) {
    // The constructor is private, so make_unique cannot call it. From here on an early return
    // destroys the object, and the destructor undoes only the steps already taken.
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Error("cannot create the PulseAudio main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
    if (!c->ctx_) return Error("cannot create a PulseAudio context");
    // The callback only wakes whoever waits; the waiter reads the state itself. It stays installed
    // after connecting, so a connection lost during a later wait_for() also wakes that wait.
    pa_context_set_state_callback(
        c->ctx_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return Error("cannot start the PulseAudio main loop");
    // Tells the destructor that a loop thread exists and has to be locked out and stopped.
    c->started_ = true;
    // The loop thread is running now, so the calls below need the lock.
    Lock lock(*c);
    // With this flag a missing server is reported as an error and libpulse does not launch one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error(fmt::format("cannot connect to the sound server: {}", c->error_text()));
    }
    Deadline deadline(*c);
    // A wakeup may mean an intermediate state, readiness, failure or the timer, so the state is
    // looked at again each time round.
    for (;;) {
      const auto state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return Error(fmt::format("cannot connect to the sound server: {}", c->error_text()));
      }
      if (deadline.passed()) return Error("cannot connect to the sound server: it does not answer");
      c->wait();
    }
    return c;
  }

  // The context goes first, because it uses the loop. The lock is released before the loop is
  // stopped: stopping waits for the loop thread, which needs that lock to finish. For the same
  // reason this must not run on the loop thread or while the caller holds a Lock.
  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop lock for one scope and must not outlive the connection. While it is held no
  // callback runs, which is why data shared with callbacks needs no lock of its own.
  struct Lock {
    explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
    Connection& c_;
  };

  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  // Gives up the lock while asleep, so that callbacks can run, and has it again on return. Needs
  // the lock held, and a loop around it that checks the awaited condition.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  // The zero means that the signalling callback does not wait for the woken thread to take notice.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Waits for `op` to complete, at most kTimeout; the loop must be locked.
  // False when there is no operation or it did not complete in time.
  bool wait_for(pa_operation* op) {
    if (!op) return false;
    Deadline deadline(*this);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (deadline.passed()) {
        // Callers let their callbacks write into a struct on the stack. Without the cancel, a late
        // answer would write into a frame that is gone.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
      }
      wait();
    }
    pa_operation_unref(op);
    return true;
  }

  // A server that accepted the connection but stopped answering must not
  // hang the caller (commands run on the user interface's thread): every
  // wait ends after this long. The loop must be locked while it exists.
  static constexpr pa_usec_t kTimeout = 5 * PA_USEC_PER_SEC;
  // A one-shot timer on the loop thread that sets a flag and wakes the waiter, which is how a wait
  // with no timeout of its own comes to an end. It covers the whole wait: other wakeups do not
  // restart the five seconds.
  class Deadline {
   public:
    explicit Deadline(Connection& c) : c_(c) {
      event_ = pa_context_rttime_new(c_.ctx_, pa_rtclock_now() + kTimeout, &Deadline::fire, this);
    }
    // With the lock held, the timer cannot fire while it is being freed, so fire() is not called
    // with a dead object.
    ~Deadline() {
      if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
    }
    // The timer was given this object's address, so a copy would leave it pointing at the wrong
    // one.
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

   private:
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
      auto* self = static_cast<Deadline*>(p);
      // Loop callbacks run under the loop lock and the waiter reads the flag under it too, so a
      // plain bool is enough.
      self->passed_ = true;
      self->c_.signal();
    }
    Connection& c_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
  };

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// What we keep of a source or sink.

struct SourceInfo {
  std::string name;
  std::string description;
  std::map<std::string, std::string> props;
  // The source's own format, rate and channel count, which become the default capture
  // configuration.
  pa_sample_spec spec{};
  // True for a source that records what a sink plays. The host leaves these out of its input
  // devices.
  bool monitor = false;
};

// Copies the properties that are text; a value that cannot be read as a string is left out.
std::map<std::string, std::string> read_props(pa_proplist* pl) {
  std::map<std::string, std::string> out;
  // libpulse keeps its place in the list here; it has to start as null.
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(pl, &state)) {
    if (const char* v = pa_proplist_gets(pl, key)) out[key] = v;
  }
  return out;
}

// Makes a full copy, because libpulse owns the structure and it is valid only during the callback.
// Names may be null there and become empty strings or, for the description, the name.
SourceInfo source_info(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : s.name;
  s.props = read_props(i->proplist);
  s.spec = i->sample_spec;
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

// An empty name means that the server reported no such default.
struct ServerDefaults {
  std::string source;
  std::string sink;
};

// Shows the pattern of the queries here: a context on the stack, a callback without captures that
// fills it through the void pointer, and wait_for() to sleep until it is done. The caller must
// hold the loop lock.
Result<ServerDefaults> server_defaults(Connection& c) {
  struct Ctx {
    Connection* c;
    ServerDefaults d;
  } ctx{&c, {}};
  auto cb = [](pa_context*, const pa_server_info* i, void* p) {
    auto* x = static_cast<Ctx*>(p);
    // The info is null when the request failed; the signal is still needed to end the wait.
    if (i) {
      x->d.source = i->default_source_name ? i->default_source_name : "";
      x->d.sink = i->default_sink_name ? i->default_sink_name : "";
    }
    x->c->signal();
  };
  if (!c.wait_for(pa_context_get_server_info(c.context(), cb, &ctx))) return Error(c.error_text());
  return ctx.d;
}

// Fetches the whole list, or the one source named by `only`, through the same callback. A name
// unknown to the server comes back as an Error, not as an empty list. The caller must hold the
// loop lock.
Result<std::vector<SourceInfo>> list_sources(Connection& c, const std::string* only = nullptr) {
  struct Ctx {
    Connection* c;
    std::vector<SourceInfo> list;
    bool failed = false;
  } ctx{&c, {}};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* x = static_cast<Ctx*>(p);
    // The callback runs once per source with eol 0, then a last time with a positive value at the
    // end or a negative one on failure. That last call carries no source, so `i` must not be read
    // there.
    if (eol < 0) x->failed = true;
    if (eol != 0) {
      x->c->signal();
      return;
    }
    x->list.push_back(source_info(i));
  };
  pa_operation* op = only ? pa_context_get_source_info_by_name(c.context(), only->c_str(), cb, &ctx)
                          : pa_context_get_source_info_list(c.context(), cb, &ctx);
  if (!c.wait_for(op) || ctx.failed) return Error(c.error_text());
  return ctx.list;
}

struct SinkInfo {
  std::string name;
  pa_sample_spec spec{};
  pa_cvolume volume{};
};

// Works like list_sources() for a single sink. The optional tells a request that ended without any
// entry from one that found the sink.
Result<SinkInfo> sink_info(Connection& c, const std::string& name) {
  struct Ctx {
    Connection* c;
    std::optional<SinkInfo> sink;
    bool failed = false;
  } ctx{&c, {}};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* x = static_cast<Ctx*>(p);
    if (eol < 0) x->failed = true;
    if (eol != 0) {
      x->c->signal();
      return;
    }
    x->sink = SinkInfo{i->name ? i->name : "", i->sample_spec, i->volume};
  };
  if (!c.wait_for(pa_context_get_sink_info_by_name(c.context(), name.c_str(), cb, &ctx)) ||
      ctx.failed || !ctx.sink) {
    return Error(fmt::format("no sink \"{}\": {}", name, c.error_text()));
  }
  return *ctx.sink;
}

// Takes two round trips, first for the name of the default and then for its details, each with its
// own deadline.
Result<SinkInfo> default_sink(Connection& c) {
  auto d = server_defaults(c);
  if (!d.ok()) return d.error();
  if (d->sink.empty()) return Error("no default output device");
  return sink_info(c, d->sink);
}

// Chooses the sample format offered to callers. A 24-bit source, for example, is offered as F32,
// and to_pulse() then asks the server for 32-bit floats.
SampleFormat to_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    // Other formats (24-bit, A-law, big-endian...) are converted by the
    // server: we read them as floats.
    default:
      return SampleFormat::F32;
  }
}

// The way back from to_format(); a format without a PulseAudio counterpart here gives nothing, and
// the stream is refused.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return std::nullopt;
  }
}

// A missing property and an empty one look the same to the caller.
std::string prop(const SourceInfo& s, const char* key) {
  auto it = s.props.find(key);
  return it == s.props.end() ? std::string() : it->second;
}

bool has(const std::string& hay, const char* needle) {
  return hay.find(needle) != std::string::npos;
}

// Builds the description from the properties the sound server reports. Each is optional, and a
// field whose property is missing or unknown keeps its default.
DeviceDescription describe(const SourceInfo& s) {
  DeviceDescription d;
  d.name = s.description;
  const std::string product = prop(s, PA_PROP_DEVICE_PRODUCT_NAME);
  // The product name is added only when it says something the description does not.
  if (!product.empty() && product != s.description) d.extended.push_back(product);
  const std::string card = prop(s, "alsa.card_name");
  if (!card.empty()) d.driver = card;
  // The profile ("Analog Stereo") is already part of the description.

  const std::string form = prop(s, PA_PROP_DEVICE_FORM_FACTOR);
  // A form factor not named here leaves the device kind at its default.
  if (form == "microphone" || form == "webcam")
    d.device_kind = DeviceKind::Microphone;
  else if (form == "headset" || form == "hands-free")
    d.device_kind = DeviceKind::Headset;
  else if (form == "handset")
    d.device_kind = DeviceKind::Handset;
  else if (form == "headphone")
    d.device_kind = DeviceKind::Headphones;
  else if (form == "speaker")
    d.device_kind = DeviceKind::Speaker;

  const std::string bus = prop(s, PA_PROP_DEVICE_BUS);
  const std::string api = prop(s, PA_PROP_DEVICE_API);
  const std::string klass = prop(s, PA_PROP_DEVICE_CLASS);
  const std::string profile_name = prop(s, PA_PROP_DEVICE_PROFILE_NAME);
  const std::string lower_name = s.name;
  // The first match wins. The Bluetooth test has three ways in, as any one of the properties may
  // be missing, and a source that reports no API counts as virtual.
  if (bus == "usb")
    d.interface_kind = InterfaceKind::Usb;
  else if (bus == "bluetooth" || api == "bluez" || has(lower_name, "bluez"))
    d.interface_kind = InterfaceKind::Bluetooth;
  else if (bus == "pci" && api == "alsa")
    d.interface_kind = InterfaceKind::HdAudio;
  else if (klass == "abstract" || klass == "filter" || api.empty())
    d.interface_kind = InterfaceKind::Virtual;
  // A second, separate chain that overrides the first, since the kind of connector says more than
  // the bus. A PCI card driven by ALSA with the profile "hdmi-stereo" is first set to HdAudio and
  // then to Hdmi.
  if (has(profile_name, "hdmi") || has(lower_name, "hdmi"))
    d.interface_kind = InterfaceKind::Hdmi;
  else if (has(profile_name, "iec958") || has(lower_name, "iec958"))
    d.interface_kind = InterfaceKind::Spdif;
  else if (has(lower_name, "tunnel") || has(lower_name, "rtp"))
    d.interface_kind = InterfaceKind::Network;
  return d;
}

// ---------------------------------------------------------------------------
// Capture

template <typename Fn>
struct SampleOf;
// Takes the sample type out of a callback's type, so that deliver() can build a buffer of that
// type. The general template has no body, so a callback of another shape does not compile.
template <typename S>
struct SampleOf<std::function<void(std::span<const S>)>> {
  using type = S;
};

// A recording in two steps: connect() prepares it paused and start() lets the data flow. From then
// on the loop thread calls on_read(), which passes each fragment through deliver() to the caller's
// callback.
class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::unique_ptr<Connection> conn, InputDataCallback data,
                     StreamErrorCallback error, uint32_t frame_bytes)
      : conn_(std::move(conn)),
        data_(std::move(data)),
        error_(std::move(error)),
        frame_bytes_(frame_bytes) {}

  // Must not run on the loop thread, and so not from within the data or error callback, because it
  // stops that thread.
  ~PulseCaptureStream() override {
    if (stream_) {
      Connection::Lock lock(*conn_);
      // Callbacks are removed before disconnecting, so that the closing itself is not reported to
      // an object being destroyed. The lock's scope ends before the connection is released, which
      // needs the lock free.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    conn_.reset();  // stops the loop thread: no callback runs after this
  }

  // Call once, before start(). On an error the object is only good for destruction, which also
  // cleans up a stream that was partly set up.
  Result<void> connect(const std::string& source, const pa_sample_spec& spec,
                       std::optional<uint32_t> frames) {
    Connection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(), "Recording", &spec, nullptr);
    if (!stream_) return Error(conn_->error_text());
    // Set before connecting, so that no change of state can slip past the wait below.
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    pa_buffer_attr attr;
    // The value -1 leaves the choice to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // These three matter for playback only. The fragment size below is in bytes: 25 ms of stereo
    // floats at 48000 Hz is 1200 frames of 8 bytes, so 9600.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Without a fixed size the server would hand over seconds at a time;
    // 25 ms blocks are the default here.
    attr.fragsize =
        frames ? *frames * frame_bytes_ : static_cast<uint32_t>(pa_usec_to_bytes(25000, &spec));
    // Starting corked keeps the data callback from running before the caller has the stream and
    // calls start(). The latency flag asks the server to adjust the device's latency to the
    // fragment size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return Error(conn_->error_text());
    Connection::Deadline deadline(*conn_);
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error(conn_->error_text());
      if (deadline.passed()) return Error("the sound server does not answer");
      conn_->wait();
    }
    // Until now failures went back through the return value; from here on_state() reports them to
    // the error callback. Setting it under the lock keeps on_state() from missing it.
    ready_ = true;
    return {};
  }

  // Uncorks the stream and waits for the server to confirm. Both checks are needed: the request
  // may go unanswered, or be answered with a refusal.
  Result<void> start() override {
    Connection::Lock lock(*conn_);
    if (!stream_) return Error("the stream is closed");
    struct Ctx {
      Connection* c;
      int ok = 0;
    } ctx{conn_.get()};
    auto cb = [](pa_stream*, int success, void* p) {
      auto* x = static_cast<Ctx*>(p);
      x->ok = success;
      x->c->signal();
    };
    if (!conn_->wait_for(pa_stream_cork(stream_, 0, cb, &ctx)) || !ctx.ok)
      return Error(conn_->error_text());
    return {};
  }

 private:
  // Runs on the loop thread with the loop lock held, and so does the caller's error callback. The
  // signal at the end serves the wait in connect().
  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseCaptureStream*>(p);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_ && self->error_) {
      self->error_(self->conn_->error_text());
    }
    self->conn_->signal();
  }

  // Empties the stream's queue, one fragment at a time. The caller's data callback runs in here,
  // on the loop thread, so a slow one delays everything else on this connection.
  static void on_read(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseCaptureStream*>(p);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      // Zero bytes means that the queue is empty; there is no fragment to drop then.
      if (n == 0) break;
      // A null pointer with a size is a gap in the recording. It is not delivered, but it still
      // has to be dropped for the next fragment to come up.
      if (data) self->deliver(static_cast<const uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  // Keeps partial frames between fragments and hands whole, aligned frames
  // to the callback.
  void deliver(const uint8_t* bytes, size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    // Rounds down to whole frames. With 4-byte frames, 3 bytes left over and 10 new ones make 13:
    // 12 are handed on and 1 waits for the next fragment.
    const size_t whole = pending_.size() / frame_bytes_ * frame_bytes_;
    if (whole == 0) return;
    // Picks the callback's own sample type. build_input_stream() has checked that it matches the
    // stream's format, so the bytes can be read as that type.
    std::visit(
        [&](auto& fn) {
          using S = typename SampleOf<std::decay_t<decltype(fn)>>::type;
          // The copy gives the samples the alignment of their type, which a byte buffer does not
          // promise. The count covers all channels: 12 bytes of 16-bit stereo are 6 samples in 3
          // frames.
          std::vector<S> samples(whole / sizeof(S));
          std::memcpy(samples.data(), pending_.data(), whole);
          fn(std::span<const S>(samples));
        },
        data_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  std::unique_ptr<Connection> conn_;
  InputDataCallback data_;
  StreamErrorCallback error_;
  // Size of one sample for every channel. It is used as a divisor and must not be zero, which the
  // check of the sample format before construction ensures.
  uint32_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  // Bytes of an incomplete frame, kept until the rest arrives; touched only on the loop thread.
  std::vector<uint8_t> pending_;
};

// A snapshot of a source taken when it was listed. Later changes on the server do not show here,
// and a source that has gone is noticed only when a stream is built.
class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(SourceInfo info, std::string client)
      : info_(std::move(info)), client_(std::move(client)) {}

  // The server's own name for the source, which pulse_source_by_name() takes to find it again.
  Result<std::string> id() const override {
    if (info_.name.empty()) return Error("source without a name");
    return info_.name;
  }
  Result<DeviceDescription> description() const override { return describe(info_); }
  Result<std::vector<SupportedStreamConfig>> supported_input_configs() const override {
    std::vector<SupportedStreamConfig> out;
    const auto channels = static_cast<uint16_t>(info_.spec.channels);
    // Lowest and highest rate are the same, so only the source's own rate is offered.
    out.push_back({channels, to_format(info_.spec.format), info_.spec.rate, info_.spec.rate});
    // Floats are offered as a second choice, with the server converting, unless they are the first
    // choice already.
    if (to_format(info_.spec.format) != SampleFormat::F32) {
      out.push_back({channels, SampleFormat::F32, info_.spec.rate, info_.spec.rate});
    }
    return out;
  }
  Result<StreamConfig> default_input_config() const override {
    if (info_.spec.rate == 0 || info_.spec.channels == 0)
      return Error("the source has no sample format");
    return StreamConfig{static_cast<uint16_t>(info_.spec.channels), info_.spec.rate,
                        to_format(info_.spec.format)};
  }
  bool is_input() const override { return true; }

  Result<std::unique_ptr<CaptureStream>> build_input_stream(const StreamConfig& config,
                                                            std::optional<uint32_t> buffer_frames,
                                                            InputDataCallback data,
                                                            StreamErrorCallback error) override {
    // deliver() reads the bytes as the callback's sample type, so a mismatch would hand over
    // garbage.
    if (callback_format(data) != config.format)
      return Error("callback does not match the sample format");
    auto format = to_pulse(config.format);
    if (!format)
      return Error(
          fmt::format("sample format {} not supported", sample_format_name(config.format)));
    pa_sample_spec spec{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // Also guards the frame size computed below, which is only meaningful for a valid format.
    if (!pa_sample_spec_valid(&spec)) return Error("invalid sample format");
    // Each stream has a connection and loop thread of its own, so closing one leaves the others
    // alone.
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    auto stream = std::make_unique<PulseCaptureStream>(std::move(conn).value(), std::move(data),
                                                       std::move(error),
                                                       static_cast<uint32_t>(pa_frame_size(&spec)));
    // On failure the stream goes out of scope and takes its connection with it.
    if (auto r = stream->connect(info_.name, spec, buffer_frames); !r.ok()) return r.error();
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  SourceInfo info_;
  std::string client_;
};

// ---------------------------------------------------------------------------
// Playback

class PulsePlaybackStream final : public PlaybackStream {
 public:
  // The channel count must be the one in the format given to connect(), as on_write() computes its
  // frame size from it.
  PulsePlaybackStream(std::unique_ptr<Connection> conn, RenderCallback render, uint16_t channels)
      : conn_(std::move(conn)), render_(std::move(render)), channels_(channels) {}
  // Follows the same order as the capture stream: callbacks off under the lock, then the
  // connection, whose end stops the loop thread.
  ~PulsePlaybackStream() override {
    if (stream_) {
      Connection::Lock lock(*conn_);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    conn_.reset();
  }

  // Playback is not corked, so the server may ask for sound at once and the render callback can
  // run before this returns.
  Result<void> connect(const std::string& sink, const pa_sample_spec& spec) {
    Connection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(), "Feedback sounds", &spec, nullptr);
    if (!stream_) return Error(conn_->error_text());
    // Only wakes the wait below, so it needs the connection and not the stream object.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* p) { static_cast<Connection*>(p)->signal(); }, conn_.get());
    pa_stream_set_write_callback(stream_, &PulsePlaybackStream::on_write, this);
    // About 40 ms queued on the server: sounds start soon after they are added.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // For stereo floats at 48000 Hz, 40 ms is 1920 frames of 8 bytes, so 15360 bytes.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(40000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // An empty name becomes null, which lets the server pick its default sink.
    if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                   PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      return Error(conn_->error_text());
    }
    Connection::Deadline deadline(*conn_);
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error(conn_->error_text());
      if (deadline.passed()) return Error("the sound server does not answer");
      conn_->wait();
    }
    return {};
  }

 private:
  // Runs on the loop thread whenever the server has room for `nbytes` more, and calls the render
  // callback there to fill it.
  static void on_write(pa_stream* s, size_t nbytes, void* p) {
    auto* self = static_cast<PulsePlaybackStream*>(p);
    const size_t frame = sizeof(float) * self->channels_;
    // Only whole frames are written: a request for 4100 bytes in stereo gives 512 frames, or 4096
    // bytes.
    const size_t frames = nbytes / frame;
    if (frames == 0) return;
    // Zeroing first makes whatever the render callback leaves untouched silent, instead of
    // repeating the previous block.
    self->buffer_.assign(frames * self->channels_, 0.0f);
    self->render_(self->buffer_);
    // With no free function given, libpulse copies the data, so the buffer can be used again on
    // the next call. Offset 0 relative to the write position appends to what is queued.
    pa_stream_write(s, self->buffer_.data(), frames * frame, nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::unique_ptr<Connection> conn_;
  RenderCallback render_;
  uint16_t channels_;
  pa_stream* stream_ = nullptr;
  // Kept between calls so that memory is allocated only when a request is larger than those
  // before.
  std::vector<float> buffer_;
};

// A snapshot of one sink. Streams are built for that sink by name, even if the default has changed
// since.
class PulseOutputDevice final : public OutputDevice {
 public:
  PulseOutputDevice(SinkInfo sink, std::string client)
      : sink_(std::move(sink)), client_(std::move(client)) {}

  Result<StreamConfig> default_output_config() const override {
    if (sink_.spec.rate == 0 || sink_.spec.channels == 0)
      return Error("the sink has no sample format");
    // Uses the sink's own rate and channel count but offers floats whatever its format, since the
    // playback stream writes floats.
    return StreamConfig{static_cast<uint16_t>(sink_.spec.channels), sink_.spec.rate,
                        SampleFormat::F32};
  }
  Result<std::vector<SupportedStreamConfig>> supported_output_configs() const override {
    // The server converts anything; these are the usual fallbacks.
    return std::vector<SupportedStreamConfig>{{2, SampleFormat::F32, 48000, 48000},
                                              {1, SampleFormat::F32, 48000, 48000},
                                              {2, SampleFormat::F32, 44100, 44100}};
  }
  Result<std::unique_ptr<PlaybackStream>> build_output_stream(const StreamConfig& config,
                                                              RenderCallback render) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate,
                        static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return Error("invalid sample format");
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    auto stream = std::make_unique<PulsePlaybackStream>(std::move(conn).value(), std::move(render),
                                                        config.channels);
    if (auto r = stream->connect(sink_.name, spec); !r.ok()) return r.error();
    return std::unique_ptr<PlaybackStream>(std::move(stream));
  }

 private:
  SinkInfo sink_;
  std::string client_;
};

// ---------------------------------------------------------------------------
// Host and volume

class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(std::string client) : client_(std::move(client)) {}
  std::string name() const override { return "PulseAudio"; }

  // Every failure, from no server to no default source, gives the same empty answer; the reason is
  // lost.
  std::optional<std::shared_ptr<InputDevice>> default_input_device() override {
    auto conn = Connection::open(client_);
    if (!conn.ok()) return std::nullopt;
    Connection::Lock lock(**conn);
    auto defaults = server_defaults(**conn);
    if (!defaults.ok() || defaults->source.empty()) return std::nullopt;
    auto list = list_sources(**conn, &defaults->source);
    // The server's default can be the monitor of an output. That is not a microphone, so it counts
    // as no input device.
    if (!list.ok() || list->empty() || list->front().monitor) return std::nullopt;
    return std::make_shared<PulseInputDevice>(list->front(), client_);
  }

  // A server without real inputs gives an empty list and not an error.
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    Connection::Lock lock(**conn);
    auto list = list_sources(**conn);
    if (!list.ok()) return list.error();
    std::vector<std::shared_ptr<InputDevice>> out;
    for (auto& s : *list) {
      if (!s.monitor) out.push_back(std::make_shared<PulseInputDevice>(std::move(s), client_));
    }
    return out;
  }

  // Unlike the input side, this passes on why no device could be found.
  Result<std::shared_ptr<OutputDevice>> default_output_device() override {
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    Connection::Lock lock(**conn);
    auto sink = default_sink(**conn);
    if (!sink.ok()) return sink.error();
    return std::shared_ptr<OutputDevice>(
        std::make_shared<PulseOutputDevice>(std::move(sink).value(), client_));
  }

 private:
  std::string client_;
};

// Looks up the default sink again on each call, so it follows the user's choice of output, at the
// price of a new connection every time.
class PulseMasterVolume final : public MasterVolume {
 public:
  explicit PulseMasterVolume(std::string client) : client_(std::move(client)) {}

  Result<uint32_t> get_level() override {
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    Connection::Lock lock(**conn);
    auto sink = default_sink(**conn);
    if (!sink.ok()) return sink.error();
    // The loudest channel stands for the sink. PA_VOLUME_NORM is 65536, so a volume of 32768 gives
    // 5000; amplified volumes above the norm are reported as 10000.
    const double v = static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM * 10000.0;
    return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, 10000.0));
  }

  Result<void> set_level(uint32_t basis_points) override {
    auto conn = Connection::open(client_);
    if (!conn.ok()) return conn.error();
    Connection::Lock lock(**conn);
    auto sink = default_sink(**conn);
    if (!sink.ok()) return sink.error();
    // Levels above 10000 are cut to 10000, so this does not amplify. A level of 2500 becomes
    // 16384.
    const auto target = static_cast<pa_volume_t>(std::lround(
        static_cast<double>(std::min<uint32_t>(basis_points, 10000)) / 10000.0 * PA_VOLUME_NORM));
    pa_cvolume volume = sink->volume;
    // Brings the loudest channel to the target and the others in proportion, which keeps the
    // balance: 40000 and 20000 scaled to 16384 become 16384 and 8192. If all channels are at zero
    // there is no balance to keep, and all get the target.
    pa_cvolume_scale(&volume, target);
    struct Ctx {
      Connection* c;
      int ok = 0;
    } ctx{conn->get()};
    auto cb = [](pa_context*, int success, void* p) {
      auto* x = static_cast<Ctx*>(p);
      x->ok = success;
      x->c->signal();
    };
    // The sink is addressed by the name just read, so the volume goes to the sink it was computed
    // from even if the default changes in between.
    if (!(*conn)->wait_for(pa_context_set_sink_volume_by_name(
            (*conn)->context(), sink->name.c_str(), &volume, cb, &ctx)) ||
        !ctx.ok) {
      return Error((*conn)->error_text());
    }
    return {};
  }

 private:
  std::string client_;
};

}  // namespace

// Does not contact the server; a missing one shows only when the host is asked for devices.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name) {
  return std::make_shared<PulseAudioHost>(std::move(client_name));
}

// Does not connect either; errors come from the calls that read or set the level.
std::shared_ptr<MasterVolume> make_pulse_master_volume(std::string client_name) {
  return std::make_shared<PulseMasterVolume>(std::move(client_name));
}

// Unlike the host's own lists, this also accepts the monitor of a sink, so the sound being played
// can be captured by name.
Result<std::shared_ptr<InputDevice>> pulse_source_by_name(const std::string& source_name,
                                                          std::string client_name) {
  auto conn = Connection::open(client_name);
  if (!conn.ok()) return conn.error();
  Connection::Lock lock(**conn);
  auto list = list_sources(**conn, &source_name);
  // Any failure of the lookup, a timeout included, is reported as a missing source.
  if (!list.ok() || list->empty()) return Error(fmt::format("no source \"{}\"", source_name));
  return std::shared_ptr<InputDevice>(
      std::make_shared<PulseInputDevice>(list->front(), client_name));
}

}  // namespace quorril::platform::linux_pulse
