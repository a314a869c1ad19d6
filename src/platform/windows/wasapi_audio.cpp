// Audio through the Core Audio endpoint services and WASAPI in shared mode.
//
// Devices are named by their endpoint identifiers (IMMDevice::GetId) and
// opened again by that identifier for every query, so no COM object crosses
// a thread. Each stream has a thread of its own that makes its COM objects,
// waits on the endpoint's event and moves the samples; the stream's
// destructor stops that thread, joins it, and then destroys the callbacks.
// Streams open in the requested format and rate with the engine's own
// conversion (AUTOCONVERTPCM), so any rate and channel count the caller
// picks is served from the device's mix format.
#include <windows.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "platform/master_volume.h"
#include "platform/windows/com_object.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// The device property keys (devpkey.h and mmdeviceapi.h).
constexpr GUID kDeviceKeys = {
    0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
constexpr GUID kInterfaceKeys = {
    0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}};
constexpr GUID kEndpointKeys = {
    0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}};
// The number after each key set picks one property within it; describe() reads these through
// Properties.
constexpr PROPERTYKEY kDeviceDesc = {kDeviceKeys, 2};
constexpr PROPERTYKEY kFriendlyName = {kDeviceKeys, 14};
constexpr PROPERTYKEY kEnumeratorName = {kDeviceKeys, 24};
constexpr PROPERTYKEY kInterfaceFriendlyName = {kInterfaceKeys, 2};
constexpr PROPERTYKEY kFormFactor = {kEndpointKeys, 0};
constexpr PROPERTYKEY kJackSubType = {kEndpointKeys, 8};

// The two subtypes differ only in their first field. format_of() compares a device's format with
// them and wave_format() writes them into the format a stream asks for.
constexpr GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

using windows::ComPtr;
using windows::ComScope;

std::string hr_text(HRESULT hr) { return windows::error_text(static_cast<unsigned long>(hr)); }

Error failed(const std::string& what, HRESULT hr) { return Error(what + ": " + hr_text(hr)); }

// COM must be initialised on the calling thread before this runs, which is why the callers, or
// their own callers, hold a ComScope.
Result<void> make_enumerator(ComPtr<IMMDeviceEnumerator>& e) {
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), e.out_void());
  if (FAILED(hr)) return failed("Failed to reach the audio endpoints", hr);
  return {};
}

Result<void> open_device(const std::wstring& id, ComPtr<IMMDevice>& device) {
  ComPtr<IMMDeviceEnumerator> e;
  if (auto r = make_enumerator(e); !r) return r;
  HRESULT hr = e->GetDevice(id.c_str(), device.out());
  if (FAILED(hr)) return failed("Failed to open the audio device", hr);
  return {};
}

// The identifier is copied into a string of its own, because the system allocates the text and
// leaves it to the caller to free. The copy outlives the device object and can be handed to
// another thread.
Result<std::wstring> device_id(IMMDevice* device) {
  wchar_t* id = nullptr;
  HRESULT hr = device->GetId(&id);
  if (FAILED(hr) || id == nullptr) return failed("Failed to read the device identifier", hr);
  std::wstring out(id);
  CoTaskMemFree(id);
  return out;
}

// Typed reads from a device's property store. A missing store, a failed read and a value of an
// unexpected type all give nullopt, so describe() can treat every property as optional.
struct Properties {
  std::optional<std::string> text(const PROPERTYKEY& key) const {
    PROPVARIANT v;
    PropVariantInit(&v);
    std::optional<std::string> out;
    if (store && SUCCEEDED(store->GetValue(key, &v)) && v.vt == VT_LPWSTR && v.pwszVal != nullptr) {
      // The text is converted into its own string before PropVariantClear frees the buffer it came
      // from.
      out = windows::to_utf8(v.pwszVal);
    }
    PropVariantClear(&v);
    return out;
  }
  std::optional<uint32_t> number(const PROPERTYKEY& key) const {
    PROPVARIANT v;
    PropVariantInit(&v);
    std::optional<uint32_t> out;
    if (store && SUCCEEDED(store->GetValue(key, &v)) && v.vt == VT_UI4) out = v.ulVal;
    PropVariantClear(&v);
    return out;
  }
  ComPtr<IPropertyStore> store;
};

DeviceDescription describe(IMMDevice* device) {
  Properties props;
  // The result is not checked: text() and number() test the store themselves, so a device whose
  // store does not open is described with an empty name and without the details read from it.
  device->OpenPropertyStore(STGM_READ, props.store.out());
  DeviceDescription d;
  auto desc = props.text(kDeviceDesc);
  auto friendly = props.text(kFriendlyName);
  // The short description is preferred as the name, with the friendly name as the fallback. When
  // both exist and differ, the friendly one is kept in `extended` so that it is not lost.
  d.name = desc ? *desc : friendly.value_or("");
  if (desc && friendly && *desc != *friendly) d.extended.push_back(*friendly);
  d.driver = props.text(kInterfaceFriendlyName);
  // Endpoint form factors: RemoteNetworkDevice 0, Speakers 1, LineLevel 2,
  // Headphones 3, Microphone 4, Headset 5, Handset 6, SPDIF 8,
  // DigitalAudioDisplayDevice 9.
  switch (props.number(kFormFactor).value_or(10)) {
    case 0:
      d.interface_kind = InterfaceKind::Network;
      break;
    case 1:
      d.device_kind = DeviceKind::Speaker;
      break;
    case 2:
      d.interface_kind = InterfaceKind::Line;
      break;
    case 3:
      d.device_kind = DeviceKind::Headphones;
      break;
    case 4:
      d.device_kind = DeviceKind::Microphone;
      break;
    case 5:
      d.device_kind = DeviceKind::Headset;
      break;
    case 6:
      d.device_kind = DeviceKind::Handset;
      break;
    case 8:
      d.interface_kind = InterfaceKind::Spdif;
      break;
    case 9:
      d.interface_kind = InterfaceKind::Hdmi;
      break;
    default:
      break;
  }
  // The order of the three steps matters, as each may overwrite the interface found before it. A
  // form factor of 8 gives Spdif, an enumerator of "HDAUDIO" then turns it into HdAudio, and a
  // matching jack subtype below has the last word. The device kind comes from the form factor
  // alone, so a USB headset keeps Headset and gains Usb.
  if (auto en = props.text(kEnumeratorName)) {
    if (*en == "HDAUDIO") d.interface_kind = InterfaceKind::HdAudio;
    if (*en == "USB") d.interface_kind = InterfaceKind::Usb;
    if (*en == "BTHENUM") d.interface_kind = InterfaceKind::Bluetooth;
    if (*en == "SW" || *en == "MMDEVAPI") d.interface_kind = InterfaceKind::Virtual;
  }
  if (auto jack = props.text(kJackSubType)) {
    // An exact text comparison, so the braces and the upper-case digits are part of the match.
    if (*jack == "{D9E55EA0-0C89-4692-84FF-EB3C4B0D172F}") d.interface_kind = InterfaceKind::Hdmi;
    if (*jack == "{E47E4031-3EA6-418D-8F9B-B73843CCB2AD}")
      d.interface_kind = InterfaceKind::DisplayPort;
    if (*jack == "{DFF21CE1-F70F-11D0-B917-00A0C9223196}") d.interface_kind = InterfaceKind::Spdif;
  }
  return d;
}

// The sample format of a wave format, if it is one the streams carry.
std::optional<SampleFormat> format_of(const WAVEFORMATEX* f) {
  GUID sub{};
  // The size is checked before the cast: SubFormat lies in the 22 bytes that follow the basic
  // header, and they are there only if cbSize says so.
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
    sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat;
  } else if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    sub = kSubtypeFloat;
  } else if (f->wFormatTag == WAVE_FORMAT_PCM) {
    sub = kSubtypePcm;
  }
  // A tag that matched none of the cases leaves `sub` all zero, which equals neither subtype and
  // ends in nullopt. So does a width not listed here, such as 24-bit PCM.
  if (IsEqualGUID(sub, kSubtypeFloat) && f->wBitsPerSample == 32) return SampleFormat::F32;
  if (IsEqualGUID(sub, kSubtypePcm)) {
    if (f->wBitsPerSample == 16) return SampleFormat::I16;
    if (f->wBitsPerSample == 32) return SampleFormat::I32;
    if (f->wBitsPerSample == 8) return SampleFormat::U8;
  }
  return std::nullopt;
}

// Builds the format for open_client(). Every sample format other than I16 and U8 gets 32 bits, and
// everything but F32 is marked as PCM, so a format that fits neither rule, such as U16, has to be
// refused before this point.
WAVEFORMATEXTENSIBLE wave_format(const StreamConfig& c) {
  WAVEFORMATEXTENSIBLE w{};
  const WORD bits = c.format == SampleFormat::I16 ? 16 : c.format == SampleFormat::U8 ? 8 : 32;
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = c.channels;
  w.Format.nSamplesPerSec = c.sample_rate;
  w.Format.wBitsPerSample = bits;
  // A block is one frame, a sample for each channel: two channels of 16 bits make 4 bytes, and at
  // 48000 frames a second that is 192000 bytes a second.
  w.Format.nBlockAlign = static_cast<WORD>(c.channels * bits / 8);
  w.Format.nAvgBytesPerSec = c.sample_rate * w.Format.nBlockAlign;
  // The bytes of the extensible part after the basic header, the same 22 that format_of() checks
  // for.
  w.Format.cbSize = 22;
  w.Samples.wValidBitsPerSample = bits;
  // Only mono and stereo are given speaker positions. With more channels the mask is 0, which
  // assigns the channels to no particular speaker.
  w.dwChannelMask = c.channels == 1   ? SPEAKER_FRONT_CENTER
                    : c.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                      : 0;
  w.SubFormat = c.format == SampleFormat::F32 ? kSubtypeFloat : kSubtypePcm;
  return w;
}

// The mix format of the endpoint `id` (the format the engine runs it at).
Result<StreamConfig> mix_config(const std::wstring& id) {
  // Declared before the COM pointers and so destroyed after them: they must be released while COM
  // is still initialised on this thread.
  ComScope com;
  ComPtr<IMMDevice> device;
  if (auto r = open_device(id, device); !r) return std::move(r).error();
  ComPtr<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.out_void());
  if (FAILED(hr)) return failed("Failed to open the audio device", hr);
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  if (FAILED(hr) || mix == nullptr) return failed("Failed to read the device's format", hr);
  auto format = format_of(mix);
  // A mix format that the streams do not carry is reported as F32, with its real channel count and
  // rate. The values are copied out before the system's block is freed below.
  StreamConfig c{mix->nChannels, static_cast<uint32_t>(mix->nSamplesPerSec),
                 format.value_or(SampleFormat::F32)};
  CoTaskMemFree(mix);
  return c;
}

// The configurations a shared-mode stream can be opened with: the mix
// format's channels and rate, as float and as 16- and 32-bit integers.
Result<std::vector<SupportedStreamConfig>> shared_configs(const std::wstring& id) {
  auto mix = mix_config(id);
  if (!mix) return std::move(mix).error();
  std::vector<SupportedStreamConfig> out;
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32}) {
    // The lowest and the highest rate are both the mix rate, so each entry offers a single rate.
    out.push_back({mix->channels, f, mix->sample_rate, mix->sample_rate});
  }
  return out;
}

// A stream's thread: sets up the client on it, reports the outcome through
// `ready`, then runs `loop` until `stop` is signalled.
class StreamThread {
 public:
  // The order is fixed: signal, join, then close. The thread waits on this handle, so it may be
  // closed only after the thread has ended. The owner must not be destroyed from the stream's own
  // thread, for instance inside a callback, because a thread cannot join itself.
  ~StreamThread() {
    if (stop_) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (stop_) CloseHandle(stop_);
  }
  // `body(stop)` sets up, calls `ready(result)` once, and loops.
  Result<void> launch(std::function<void(HANDLE stop, std::promise<Result<void>>& ready)> body) {
    // Manual reset, so that once signalled it stays so: whichever wait the thread reaches next,
    // the one for the start or the one in the loop, sees the stop.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr)
      return Error("Failed to create an event: " + windows::error_text(GetLastError()));
    std::promise<Result<void>> ready;
    auto outcome = ready.get_future();
    // The promise moves into the thread's closure, so it does not depend on this call's stack. The
    // lambda is mutable because `body` takes the promise by non-const reference.
    thread_ = std::thread(
        [this, body = std::move(body), ready = std::move(ready)]() mutable { body(stop_, ready); });
    return outcome.get();
  }
  HANDLE stop() const { return stop_; }

 private:
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

// An auto-reset event that closes itself. A wait that returns for it also clears it, so each
// signal wakes the thread once. Copying is disabled because two owners would close the same handle
// twice.
struct EventHandle {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~EventHandle() {
    if (h != nullptr) CloseHandle(h);
  }
  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

// Opens a shared-mode, event-driven client of `flow` on the endpoint `id`
// (or the default render endpoint when `id` is empty).
Result<void> open_client(const std::wstring& id, const StreamConfig& config,
                         std::optional<uint32_t> buffer_frames, HANDLE event,
                         ComPtr<IAudioClient>& client) {
  // Must run on the stream's own thread with COM initialised there, as the client it hands back is
  // used on that thread.
  ComPtr<IMMDevice> device;
  if (id.empty()) {
    ComPtr<IMMDeviceEnumerator> e;
    if (auto r = make_enumerator(e); !r) return r;
    HRESULT hr = e->GetDefaultAudioEndpoint(eRender, eConsole, device.out());
    if (FAILED(hr)) return failed("Failed to open the default output device", hr);
  } else if (auto r = open_device(id, device); !r) {
    return r;
  }
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.out_void());
  if (FAILED(hr)) return failed("Failed to open the audio device", hr);
  WAVEFORMATEXTENSIBLE format = wave_format(config);
  // The duration is in units of 100 ns: 480 frames at 48000 Hz give 480 * 1e7 / 48000 = 100000,
  // which is 10 ms. Without a frame count it is 0, which leaves the size to the system. The rate
  // must not be zero, which the devices check before they open a stream.
  const REFERENCE_TIME duration =
      buffer_frames
          ? static_cast<REFERENCE_TIME>(std::llround(*buffer_frames * 1e7 / config.sample_rate))
          : 0;
  // The period argument after the duration has to be 0 in shared mode. The two conversion flags
  // let the requested rate and channel count differ from the mix format.
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                          AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                          duration, 0, &format.Format, nullptr);
  if (FAILED(hr)) return failed("Failed to open the audio stream", hr);
  // An event-driven client needs its event before Start, or Start fails.
  hr = client->SetEventHandle(event);
  if (FAILED(hr)) return failed("Failed to open the audio stream", hr);
  return {};
}

// The sample type of an InputDataCallback alternative.
template <typename Callback>
struct SampleOf;
// Takes the sample type out of the callback's signature, so deliver() can view the raw bytes as
// that type. Only this specialisation is defined, so a callback of another shape fails to compile.
template <typename Sample>
struct SampleOf<std::function<void(std::span<const Sample>)>> {
  using type = Sample;
};

// Opening and starting are separate steps. open() starts the thread, which sets up the client and
// then waits; start() releases it and waits for the result. From then on run() passes packets to
// the data callback on the stream's thread, until the stop is signalled or a call fails.
class WasapiCaptureStream final : public CaptureStream {
 public:
  WasapiCaptureStream(InputDataCallback data, StreamErrorCallback error)
      : data_(std::move(data)), error_(std::move(error)) {}
  ~WasapiCaptureStream() override {
    thread_.reset();  // joined before the callbacks go
  }

  Result<void> open(const std::wstring& id, const StreamConfig& config,
                    std::optional<uint32_t> buffer_frames) {
    thread_ = std::make_unique<StreamThread>();
    return thread_->launch(
        [this, id, config, buffer_frames](HANDLE stop, std::promise<Result<void>>& ready) {
          ComScope com;
          // Declared before the client, so the event is closed only after the client that signals
          // it has been released.
          EventHandle event;
          ComPtr<IAudioClient> client;
          ComPtr<IAudioCaptureClient> capture;
          auto opened = open_client(id, config, buffer_frames, event.h, client);
          if (opened) {
            HRESULT hr = client->GetService(__uuidof(IAudioCaptureClient), capture.out_void());
            if (FAILED(hr)) opened = failed("Failed to open the audio stream", hr);
          }
          // Read before the result is moved into the promise; afterwards `opened` no longer holds
          // it.
          const bool ok = opened.ok();
          ready.set_value(std::move(opened));
          if (!ok) return;
          HANDLE wait_start[2] = {stop, start_.h};
          // Index 1 is the start event. Any other outcome, a stop before the stream was ever
          // started included, ends the thread without touching the client.
          if (WaitForMultipleObjects(2, wait_start, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
          HRESULT hr = client->Start();
          // This is what start() is waiting for, so it is set on success and failure alike, before
          // the loop begins.
          start_result_.set_value(SUCCEEDED(hr) ? Result<void>()
                                                : failed("Failed to start the capture", hr));
          if (FAILED(hr)) return;
          run(stop, event.h, client.p, capture.p, config.channels);
          client->Stop();
        });
  }

  Result<void> start() override {
    // A promise gives out its future only once, so a second call must not reach get_future(). The
    // flag is a plain bool, so calls to start() must not overlap.
    if (started_) return {};
    started_ = true;
    auto outcome = start_result_.get_future();
    SetEvent(start_.h);
    return outcome.get();
  }

 private:
  void run(HANDLE stop, HANDLE event, IAudioClient* client, IAudioCaptureClient* capture,
           uint16_t channels) {
    HANDLE wait[2] = {stop, event};
    for (;;) {
      // When both handles are signalled the lower index is returned, so a stop wins over more
      // data. After 2 seconds without a signal the packets are looked at anyway, which also brings
      // out the error of a device that has gone quiet.
      DWORD w = WaitForMultipleObjects(2, wait, FALSE, 2000);
      if (w == WAIT_OBJECT_0) return;
      UINT32 packet = 0;
      // Signals that arrive while the thread is busy merge into one, so a single wake may stand
      // for several packets. The queue is emptied before waiting again.
      for (;;) {
        HRESULT hr = capture->GetNextPacketSize(&packet);
        if (FAILED(hr)) return report(hr);
        if (packet == 0) break;
        BYTE* bytes = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = capture->GetBuffer(&bytes, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return report(hr);
        // A frame holds one sample for each channel: 480 frames in stereo are 960 samples.
        deliver(bytes, size_t{frames} * channels, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
        // The bytes belong to the system and are valid only up to this call, so a callback has to
        // copy what it wants to keep. The packet must be released before the next one is fetched.
        capture->ReleaseBuffer(frames);
      }
    }
  }

  void deliver(const BYTE* bytes, size_t samples, bool silent) {
    // Calls whichever callback type the variant holds. The bytes are not converted, only viewed as
    // that type, which is sound because build_input_stream() requires the callback and the stream
    // format to agree.
    std::visit(
        [&](auto& callback) {
          using Sample = typename SampleOf<std::decay_t<decltype(callback)>>::type;
          using Span = std::span<const Sample>;
          // With the silent flag set the packet's content is to be ignored, so zeros of the same
          // length are delivered in its place. The buffer is a member, so its memory is reused
          // from one packet to the next.
          if (silent) {
            // Unsigned 8-bit silence is the middle of its range.
            silence_.assign(samples * sizeof(Sample), std::is_same_v<Sample, uint8_t> ? 0x80 : 0);
            bytes = silence_.data();
          }
          if (callback) callback(Span(reinterpret_cast<const Sample*>(bytes), samples));
        },
        data_);
  }

  // Runs on the stream's thread, and at most once for a stream, since run() returns straight after
  // it.
  void report(HRESULT hr) {
    if (error_)
      error_(hr == AUDCLNT_E_DEVICE_INVALIDATED ? "The audio device is no longer available"
                                                : "Audio capture failed: " + hr_text(hr));
  }

  InputDataCallback data_;
  StreamErrorCallback error_;
  EventHandle start_;
  std::promise<Result<void>> start_result_;
  bool started_ = false;
  std::vector<BYTE> silence_;
  // Declared last, so it would also be the first member destroyed: the thread uses the callbacks,
  // the start event and the promise above.
  std::unique_ptr<StreamThread> thread_;
};

// Unlike capture, playback has no separate start: open() returns with the stream running or with
// an error. The render callback is called on the stream's thread, and for the first time before
// open() returns, so what it uses must be ready by then.
class WasapiPlaybackStream final : public PlaybackStream {
 public:
  explicit WasapiPlaybackStream(RenderCallback render) : render_(std::move(render)) {}
  ~WasapiPlaybackStream() override { thread_.reset(); }

  Result<void> open(const StreamConfig& config) {
    thread_ = std::make_unique<StreamThread>();
    return thread_->launch([this, config](HANDLE stop, std::promise<Result<void>>& ready) {
      ComScope com;
      EventHandle event;
      ComPtr<IAudioClient> client;
      ComPtr<IAudioRenderClient> renderer;
      UINT32 buffer = 0;
      auto opened = open_client(L"", config, std::nullopt, event.h, client);
      if (opened) {
        // The steps are chained on `hr`, so the first failure skips the rest and becomes the error
        // reported.
        HRESULT hr = client->GetBufferSize(&buffer);
        if (SUCCEEDED(hr))
          hr = client->GetService(__uuidof(IAudioRenderClient), renderer.out_void());
        // The buffer starts full, so that playback begins with it.
        if (SUCCEEDED(hr)) hr = fill(client.p, renderer.p, buffer, config.channels);
        if (SUCCEEDED(hr)) hr = client->Start();
        if (FAILED(hr)) opened = failed("Failed to start the playback", hr);
      }
      const bool ok = opened.ok();
      ready.set_value(std::move(opened));
      if (!ok) return;
      HANDLE wait[2] = {stop, event.h};
      // A timeout refills just as a signal does; only the stop ends the wait loop from outside.
      while (WaitForMultipleObjects(2, wait, FALSE, 2000) != WAIT_OBJECT_0) {
        if (FAILED(fill(client.p, renderer.p, buffer, config.channels))) break;
      }
      client->Stop();
    });
  }

 private:
  HRESULT fill(IAudioClient* client, IAudioRenderClient* renderer, UINT32 buffer,
               uint16_t channels) {
    UINT32 padding = 0;
    HRESULT hr = client->GetCurrentPadding(&padding);
    // A buffer with no free frames is not an error: `hr` is a success here and the loop goes on.
    if (FAILED(hr) || padding >= buffer) return hr;
    // Padding is what is queued but not yet played. With a buffer of 1056 frames and 480 queued,
    // 576 frames are requested, or 1152 samples in stereo.
    const UINT32 frames = buffer - padding;
    BYTE* data = nullptr;
    hr = renderer->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    std::span<float> out(reinterpret_cast<float*>(data), size_t{frames} * channels);
    // Zeroed first, so samples the callback leaves alone, or a missing callback, play as silence.
    std::fill(out.begin(), out.end(), 0.0f);
    if (render_) render_(out);
    return renderer->ReleaseBuffer(frames, 0);
  }

  RenderCallback render_;
  std::unique_ptr<StreamThread> thread_;
};

// Holds only the endpoint's identifier, so an object can outlive the device; the queries then
// return errors.
class WasapiInputDevice final : public InputDevice {
 public:
  WasapiInputDevice(std::wstring id, bool capture) : id_(std::move(id)), capture_(capture) {}

  Result<std::string> id() const override { return windows::to_utf8(id_); }

  Result<DeviceDescription> description() const override {
    ComScope com;
    ComPtr<IMMDevice> device;
    if (auto r = open_device(id_, device); !r) return std::move(r).error();
    return describe(device.p);
  }

  Result<std::vector<SupportedStreamConfig>> supported_input_configs() const override {
    return shared_configs(id_);
  }
  Result<StreamConfig> default_input_config() const override { return mix_config(id_); }
  bool is_input() const override { return capture_; }

  Result<std::unique_ptr<CaptureStream>> build_input_stream(const StreamConfig& config,
                                                            std::optional<uint32_t> buffer_frames,
                                                            InputDataCallback data,
                                                            StreamErrorCallback error) override {
    // deliver() reads the packets as the callback's sample type, so a mismatch, such as 16-bit
    // packets for a float callback, would misread the data and its length.
    if (callback_format(data) != config.format) {
      return Error("Failed to build the input stream: the callback's sample format is not " +
                   std::string(sample_format_name(config.format)));
    }
    // wave_format() has no case for unsigned 16-bit samples and would describe them as 32-bit PCM.
    if (config.format == SampleFormat::U16) {
      return Error("Unsupported sample format: " + std::string(sample_format_name(config.format)));
    }
    if (config.channels == 0 || config.sample_rate == 0) {
      return Error("Failed to build the input stream: no channels or no sample rate");
    }
    auto stream = std::make_unique<WasapiCaptureStream>(std::move(data), std::move(error));
    if (auto r = stream->open(id_, config, buffer_frames); !r) return std::move(r).error();
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  std::wstring id_;
  bool capture_;
};

class WasapiOutputDevice final : public OutputDevice {
 public:
  explicit WasapiOutputDevice(std::wstring id) : id_(std::move(id)) {}

  Result<StreamConfig> default_output_config() const override {
    auto c = mix_config(id_);
    // Playback is float whatever the mix format is, so the format is replaced here; channels and
    // rate stay those of the device.
    if (c) c->format = SampleFormat::F32;
    return c;
  }
  Result<std::vector<SupportedStreamConfig>> supported_output_configs() const override {
    auto mix = mix_config(id_);
    if (!mix) return std::move(mix).error();
    return std::vector<SupportedStreamConfig>{
        {mix->channels, SampleFormat::F32, mix->sample_rate, mix->sample_rate}};
  }
  Result<std::unique_ptr<PlaybackStream>> build_output_stream(const StreamConfig& config,
                                                              RenderCallback render) override {
    if (config.channels == 0 || config.sample_rate == 0) {
      return Error("Failed to build the output stream: no channels or no sample rate");
    }
    StreamConfig f = config;
    // fill() writes floats into the buffer, so the format in the caller's configuration is
    // overridden rather than refused.
    f.format = SampleFormat::F32;
    auto stream = std::make_unique<WasapiPlaybackStream>(std::move(render));
    if (auto r = stream->open(f); !r) return std::move(r).error();
    return std::unique_ptr<PlaybackStream>(std::move(stream));
  }

 private:
  std::wstring id_;
};

class WasapiHost final : public AudioHost {
 public:
  std::string name() const override { return "Wasapi"; }

  std::optional<std::shared_ptr<InputDevice>> default_input_device() override {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> e;
    ComPtr<IMMDevice> device;
    if (!make_enumerator(e) ||
        FAILED(e->GetDefaultAudioEndpoint(eCapture, eConsole, device.out()))) {
      // A missing device and a failed query look the same to the caller: both give nullopt.
      return std::nullopt;
    }
    auto id = device_id(device.p);
    if (!id) return std::nullopt;
    return std::make_shared<WasapiInputDevice>(*id, true);
  }

  // Every active endpoint in the enumerator's order, the capture ones kept.
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> e;
    if (auto r = make_enumerator(e); !r) return std::move(r).error();
    ComPtr<IMMDeviceCollection> all;
    HRESULT hr = e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.out());
    if (FAILED(hr)) return failed("Failed to list the audio devices", hr);
    UINT count = 0;
    hr = all->GetCount(&count);
    if (FAILED(hr)) return failed("Failed to list the audio devices", hr);
    std::vector<std::shared_ptr<InputDevice>> out;
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      // An endpoint that cannot be opened, classified or identified is skipped, so one bad entry
      // does not cost the whole list.
      if (FAILED(all->Item(i, device.out()))) continue;
      ComPtr<IMMEndpoint> endpoint;
      EDataFlow flow = eRender;
      if (FAILED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.out_void())) ||
          FAILED(endpoint->GetDataFlow(&flow)) || flow != eCapture) {
        continue;
      }
      auto id = device_id(device.p);
      if (id) out.push_back(std::make_shared<WasapiInputDevice>(*id, true));
    }
    return out;
  }

  Result<std::shared_ptr<OutputDevice>> default_output_device() override {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> e;
    if (auto r = make_enumerator(e); !r) return std::move(r).error();
    ComPtr<IMMDevice> device;
    HRESULT hr = e->GetDefaultAudioEndpoint(eRender, eConsole, device.out());
    if (FAILED(hr)) return failed("No output device available", hr);
    auto id = device_id(device.p);
    if (!id) return std::move(id).error();
    return std::shared_ptr<OutputDevice>(std::make_shared<WasapiOutputDevice>(*id));
  }
};

// The default render endpoint's volume, opened for each call.
class EndpointMasterVolume final : public MasterVolume {
 public:
  Result<uint32_t> get_level() override {
    ComScope com;
    ComPtr<IAudioEndpointVolume> volume;
    if (auto r = open(volume); !r) return std::move(r).error();
    float level = 0;
    HRESULT hr = volume->GetMasterVolumeLevelScalar(&level);
    if (FAILED(hr)) return failed("Failed to read the volume", hr);
    // The level goes from the 0 to 1 scale to basis points: 0.5 becomes 5000. Rounding rather than
    // truncating keeps a value set by set_level() from coming back one lower through float error.
    return static_cast<uint32_t>(std::lround(std::clamp(level, 0.0f, 1.0f) * 10000.0));
  }

  Result<void> set_level(uint32_t basis_points) override {
    ComScope com;
    ComPtr<IAudioEndpointVolume> volume;
    if (auto r = open(volume); !r) return r;
    // Values above 10000 are capped, so 12000 sets the full volume.
    const float level = static_cast<float>(std::min<uint32_t>(basis_points, 10000)) / 10000.0f;
    HRESULT hr = volume->SetMasterVolumeLevelScalar(level, nullptr);
    if (FAILED(hr)) return failed("Failed to set the volume", hr);
    return {};
  }

 private:
  // Looks up the default endpoint each time, so a change of default device is followed by the next
  // call. The caller must hold a ComScope that outlives `volume`.
  static Result<void> open(ComPtr<IAudioEndpointVolume>& volume) {
    ComPtr<IMMDeviceEnumerator> e;
    if (auto r = make_enumerator(e); !r) return r;
    ComPtr<IMMDevice> device;
    HRESULT hr = e->GetDefaultAudioEndpoint(eRender, eConsole, device.out());
    if (FAILED(hr)) return failed("Failed to open the default output device", hr);
    hr = device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.out_void());
    if (FAILED(hr)) return failed("Failed to open the output volume", hr);
    return {};
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_wasapi_host() { return std::make_shared<WasapiHost>(); }
std::shared_ptr<MasterVolume> make_endpoint_master_volume() {
  return std::make_shared<EndpointMasterVolume>();
}

}  // namespace quorril::platform::win32
