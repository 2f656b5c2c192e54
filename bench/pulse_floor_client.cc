// The least pulse-protocol client, the pulse floor rows of bench/latency:
// plays a PCM WAV file through libpulse's threaded main loop and one
// playback stream, with the buffer attributes, start and end given on its
// command line, so that each choice can be measured on PulseAudio and on
// pipewire-pulse. It never spawns a server, and every wait has a bound.
//
//   pulse_floor_client [--tlength L] [--prebuf L] [--minreq L]
//                      [--maxlength L] [--latency adjust|early|traditional]
//                      [--start prebuf|corked] [--end drain|timing|silence]
//                      [--timeout MS] [--hold-after-connect MS] [--trace]
//                      FILE.wav
//
// L is milliseconds, or frames with an "f" (1f), or "default" (the
// server's choice). The defaults are the choice docs/pulse-route.md makes:
// tlength 200, minreq 10, the rest the server's, early requests, a prebuf
// start and the drain. --start corked connects corked and uncorks once the
// first request (or the whole sound) is written; prebuf starts when the
// server holds prebuf. --end drain asks the server to drain; timing waits
// until the stream's time (pa_stream_get_time) reaches the last frame;
// silence writes silence to the end of the server's block, then drains.
// --timeout bounds each wait for the server (default 3000 ms; the end's
// wait gets the sound's length on top). --trace prints each call and
// callback with the milliseconds since the start to stderr.
// --hold-after-connect leaves the server alone for a while between the
// connection and the stream, so that a test can stop it there.
//
// Exit status: 0 played, 1 the server refused or failed, 2 usage or file,
// 3 a wait ran past its bound.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Start { kPrebuf, kCorked };
enum class End { kDrain, kTiming, kSilence };

struct Options {
  std::string_view tlength = "200";
  std::string_view prebuf = "default";
  std::string_view minreq = "10";
  std::string_view maxlength = "default";
  pa_stream_flags_t latency = PA_STREAM_EARLY_REQUESTS;
  Start start = Start::kPrebuf;
  End end = End::kDrain;
  pa_usec_t timeout = 3000 * PA_USEC_PER_MSEC;
  pa_usec_t hold = 0;
  bool trace = false;
  const char* file = nullptr;
};

struct Sound {
  pa_sample_spec stream_format{};
  std::vector<char> bytes;
  std::size_t data = 0;        // offset of the first frame
  std::size_t data_bytes = 0;  // whole frames only
};

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kTimedOut = 3;

const auto kStarted = std::chrono::steady_clock::now();
bool tracing = false;

pa_threaded_mainloop* loop = nullptr;
pa_context* context = nullptr;
pa_stream* stream = nullptr;
pa_time_event* deadline = nullptr;
bool deadline_passed = false;
bool drained = false;
bool drain_failed = false;
bool timing_updated = false;

__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
  if (!tracing) return;
  const std::chrono::duration<double, std::milli> since =
      std::chrono::steady_clock::now() - kStarted;
  std::fprintf(stderr, "%9.1f ms  ", since.count());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::uint32_t Le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8);
}

std::uint32_t Le32(const char* p) {
  return Le16(p) | (Le16(p + 2) << 16);
}

// 1 PCM, 3 IEEE float, 0xFFFE extensible (whose sub-format names which).
pa_sample_format_t FormatOf(std::uint32_t tag, std::uint32_t bits) {
  if (tag == 1 && bits == 8) return PA_SAMPLE_U8;
  if (tag == 1 && bits == 16) return PA_SAMPLE_S16LE;
  if (tag == 1 && bits == 24) return PA_SAMPLE_S24LE;
  if (tag == 1 && bits == 32) return PA_SAMPLE_S32LE;
  if (tag == 3 && bits == 32) return PA_SAMPLE_FLOAT32LE;
  return PA_SAMPLE_INVALID;
}

bool ReadSound(const char* path, Sound& sound) {
  std::ifstream file(path, std::ios::binary);
  sound.bytes.assign(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
  const std::vector<char>& b = sound.bytes;
  // "RIFF", its size, "WAVE", then chunks of an id and a size, each padded
  // to an even length.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const char* id = b.data() + at;
    const std::size_t size = Le32(id + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16 &&
        body + size <= b.size()) {
      std::uint32_t tag = Le16(b.data() + body);
      if (tag == 0xFFFE && size >= 26) tag = Le16(b.data() + body + 24);
      sound.stream_format.format = FormatOf(tag, Le16(b.data() + body + 14));
      sound.stream_format.channels =
          static_cast<std::uint8_t>(Le16(b.data() + body + 2));
      sound.stream_format.rate = Le32(b.data() + body + 4);
      have_format = true;
    } else if (std::memcmp(id, "data", 4) == 0 && have_format) {
      if (!pa_sample_spec_valid(&sound.stream_format)) return false;
      const std::size_t frame = pa_frame_size(&sound.stream_format);
      sound.data = body;
      sound.data_bytes = std::min(size, b.size() - body) / frame * frame;
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

// A buffer attribute in bytes: milliseconds, "Nf" frames, or "default".
bool AttributeBytes(std::string_view text, const pa_sample_spec& stream_format,
                    std::uint32_t& bytes) {
  if (text == "default") {
    bytes = static_cast<std::uint32_t>(-1);
    return true;
  }
  const std::string copy(text);
  char* rest = nullptr;
  const double value = std::strtod(copy.c_str(), &rest);
  if (rest == copy.c_str() || value < 0) return false;
  if (std::string_view(rest) == "f") {
    bytes = static_cast<std::uint32_t>(value) *
            static_cast<std::uint32_t>(pa_frame_size(&stream_format));
    return true;
  }
  if (*rest != '\0') return false;
  bytes = static_cast<std::uint32_t>(pa_usec_to_bytes(
      static_cast<pa_usec_t>(value * PA_USEC_PER_MSEC), &stream_format));
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string_view value = has_value ? argv[i + 1] : "";
    if (arg == "--trace") {
      options.trace = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      if (options.file != nullptr) return false;
      options.file = argv[i];
      continue;
    }
    if (!has_value) return false;
    ++i;
    if (arg == "--tlength") {
      options.tlength = value;
    } else if (arg == "--prebuf") {
      options.prebuf = value;
    } else if (arg == "--minreq") {
      options.minreq = value;
    } else if (arg == "--maxlength") {
      options.maxlength = value;
    } else if (arg == "--latency" && value == "adjust") {
      options.latency = PA_STREAM_ADJUST_LATENCY;
    } else if (arg == "--latency" && value == "early") {
      options.latency = PA_STREAM_EARLY_REQUESTS;
    } else if (arg == "--latency" && value == "traditional") {
      options.latency = PA_STREAM_NOFLAGS;
    } else if (arg == "--start" && value == "prebuf") {
      options.start = Start::kPrebuf;
    } else if (arg == "--start" && value == "corked") {
      options.start = Start::kCorked;
    } else if (arg == "--end" && value == "drain") {
      options.end = End::kDrain;
    } else if (arg == "--end" && value == "timing") {
      options.end = End::kTiming;
    } else if (arg == "--end" && value == "silence") {
      options.end = End::kSilence;
    } else if (arg == "--timeout" || arg == "--hold-after-connect") {
      const int ms = std::atoi(argv[i]);
      if (ms <= 0) return false;
      (arg == "--timeout" ? options.timeout : options.hold) =
          static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC;
    } else {
      return false;
    }
  }
  return options.file != nullptr;
}

const char* ContextStateName(pa_context_state_t state) {
  switch (state) {
    case PA_CONTEXT_UNCONNECTED: return "unconnected";
    case PA_CONTEXT_CONNECTING: return "connecting";
    case PA_CONTEXT_AUTHORIZING: return "authorizing";
    case PA_CONTEXT_SETTING_NAME: return "setting name";
    case PA_CONTEXT_READY: return "ready";
    case PA_CONTEXT_FAILED: return "failed";
    case PA_CONTEXT_TERMINATED: return "terminated";
  }
  return "?";
}

const char* StreamStateName(pa_stream_state_t state) {
  switch (state) {
    case PA_STREAM_UNCONNECTED: return "unconnected";
    case PA_STREAM_CREATING: return "creating";
    case PA_STREAM_READY: return "ready";
    case PA_STREAM_FAILED: return "failed";
    case PA_STREAM_TERMINATED: return "terminated";
  }
  return "?";
}

// The callbacks only note what happened and wake the waiting thread.
void OnContextState(pa_context* c, void*) {
  Trace("context %s", ContextStateName(pa_context_get_state(c)));
  pa_threaded_mainloop_signal(loop, 0);
}

void OnStreamState(pa_stream* s, void*) {
  Trace("stream %s", StreamStateName(pa_stream_get_state(s)));
  pa_threaded_mainloop_signal(loop, 0);
}

void OnWritable(pa_stream*, std::size_t bytes, void*) {
  Trace("request %zu bytes", bytes);
  pa_threaded_mainloop_signal(loop, 0);
}

void OnUnderflow(pa_stream*, void*) { Trace("underflow"); }

void OnStarted(pa_stream*, void*) { Trace("started"); }

void TraceAttributes(const char* what) {
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream);
  if (a == nullptr) return;
  Trace("%s: maxlength %u tlength %u prebuf %u minreq %u bytes", what,
        a->maxlength, a->tlength, a->prebuf, a->minreq);
}

void OnAttributes(pa_stream*, void*) { TraceAttributes("attributes changed"); }

void OnDrained(pa_stream*, int success, void*) {
  Trace("drain %s", success ? "done" : "failed");
  drained = success != 0;
  drain_failed = success == 0;
  pa_threaded_mainloop_signal(loop, 0);
}

void OnTimingUpdate(pa_stream*, int, void*) {
  timing_updated = true;
  pa_threaded_mainloop_signal(loop, 0);
}

void OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                void*) {
  deadline_passed = true;
  pa_threaded_mainloop_signal(loop, 0);
}

// pa_threaded_mainloop_wait has no bound of its own: a time event on the
// loop wakes the waiter at the deadline. Called with the loop locked.
template <typename Done>
bool WaitFor(Done done, pa_usec_t bound) {
  deadline_passed = false;
  pa_context_rttime_restart(context, deadline, pa_rtclock_now() + bound);
  while (!done() && !deadline_passed) pa_threaded_mainloop_wait(loop);
  pa_context_rttime_restart(context, deadline, PA_USEC_INVALID);
  return done();
}

bool ContextSettled() {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

bool StreamSettled() {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

bool StreamFailed() { return pa_stream_get_state(stream) != PA_STREAM_READY; }

int Connect(const Options& options) {
  Trace("connect");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    Trace("connect failed at once: %s",
          pa_strerror(pa_context_errno(context)));
    return kRefused;
  }
  if (!WaitFor(ContextSettled, options.timeout)) {
    Trace("no answer within the bound");
    return kTimedOut;
  }
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    Trace("refused: %s", pa_strerror(pa_context_errno(context)));
    return kRefused;
  }
  Trace("server %s, protocol %u", pa_context_get_server(context),
        pa_context_get_server_protocol_version(context));
  return 0;
}

int OpenStream(const Options& options, const Sound& sound) {
  pa_buffer_attr attr{};
  if (!AttributeBytes(options.maxlength, sound.stream_format, attr.maxlength) ||
      !AttributeBytes(options.tlength, sound.stream_format, attr.tlength) ||
      !AttributeBytes(options.prebuf, sound.stream_format, attr.prebuf) ||
      !AttributeBytes(options.minreq, sound.stream_format, attr.minreq)) {
    return kUsage;
  }
  attr.fragsize = static_cast<std::uint32_t>(-1);
  stream = pa_stream_new(context, "sound", &sound.stream_format, nullptr);
  if (stream == nullptr) return kRefused;
  pa_stream_set_state_callback(stream, OnStreamState, nullptr);
  pa_stream_set_write_callback(stream, OnWritable, nullptr);
  pa_stream_set_underflow_callback(stream, OnUnderflow, nullptr);
  pa_stream_set_started_callback(stream, OnStarted, nullptr);
  pa_stream_set_buffer_attr_callback(stream, OnAttributes, nullptr);
  pa_stream_flags_t flags = options.latency;
  if (options.start == Start::kCorked) {
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  }
  Trace("asked: maxlength %u tlength %u prebuf %u minreq %u bytes",
        attr.maxlength, attr.tlength, attr.prebuf, attr.minreq);
  if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr,
                                 nullptr) < 0) {
    Trace("stream refused at once: %s", pa_strerror(pa_context_errno(context)));
    return kRefused;
  }
  if (!WaitFor(StreamSettled, options.timeout)) {
    Trace("stream not ready within the bound");
    return kTimedOut;
  }
  if (StreamFailed()) {
    Trace("stream failed: %s", pa_strerror(pa_context_errno(context)));
    return kRefused;
  }
  TraceAttributes("granted");
  return 0;
}

void Uncork() {
  Trace("uncork");
  pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

// Writes bytes as the server asks for them; with corked set, uncorks once
// the first request is filled or there is no more to write.
int WriteAll(const char* bytes, std::size_t size, const Options& options,
             bool& corked) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t room = pa_stream_writable_size(stream);
    if (room == static_cast<std::size_t>(-1)) return kRefused;
    if (room == 0) {
      if (corked) {
        Uncork();
        corked = false;
      }
      const auto writable = [] {
        return StreamFailed() || pa_stream_writable_size(stream) > 0;
      };
      if (!WaitFor(writable, options.timeout)) {
        Trace("no request within the bound");
        return kTimedOut;
      }
      if (StreamFailed()) return kRefused;
      continue;
    }
    const std::size_t chunk = std::min(room, size - done);
    if (pa_stream_write(stream, bytes + done, chunk, nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      Trace("write failed: %s", pa_strerror(pa_context_errno(context)));
      return kRefused;
    }
    done += chunk;
  }
  if (corked) {
    Uncork();
    corked = false;
  }
  return 0;
}

// The server's block as far as the stream can tell: the sink latency it
// reports (pipewire-pulse reports its quantum there once the graph runs),
// and never less than one request.
std::size_t BlockBytes(const Sound& sound) {
  std::size_t block = pa_stream_get_buffer_attr(stream)->minreq;
  pa_operation* op = pa_stream_update_timing_info(stream, OnTimingUpdate,
                                                  nullptr);
  if (op != nullptr) {
    timing_updated = false;
    WaitFor([] { return timing_updated || StreamFailed(); },
            100 * PA_USEC_PER_MSEC);
    pa_operation_unref(op);
  }
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing != nullptr) {
    block = std::max(block, pa_usec_to_bytes(timing->configured_sink_usec,
                                             &sound.stream_format));
    Trace("sink latency %llu us",
          static_cast<unsigned long long>(timing->configured_sink_usec));
  }
  const std::size_t frame = pa_frame_size(&sound.stream_format);
  return std::max(block / frame * frame, frame);
}

int Drain(pa_usec_t bound) {
  drained = drain_failed = false;
  Trace("drain");
  pa_operation* op = pa_stream_drain(stream, OnDrained, nullptr);
  if (op == nullptr) return kRefused;
  const bool settled =
      WaitFor([] { return drained || drain_failed || StreamFailed(); }, bound);
  pa_operation_unref(op);
  if (!settled) {
    Trace("drain not done within the bound");
    return kTimedOut;
  }
  return drained ? 0 : kRefused;
}

// Waits until the stream's clock has passed the last frame, looking at
// fresh timing each time and sleeping for what is left, at most 10 ms.
int WaitForTime(pa_usec_t end, pa_usec_t bound) {
  Trace("trigger");
  pa_operation* trigger = pa_stream_trigger(stream, nullptr, nullptr);
  if (trigger != nullptr) pa_operation_unref(trigger);
  const pa_usec_t give_up = pa_rtclock_now() + bound;
  for (;;) {
    timing_updated = false;
    pa_operation* op = pa_stream_update_timing_info(stream, OnTimingUpdate,
                                                    nullptr);
    if (op == nullptr) return kRefused;
    const bool got = WaitFor([] { return timing_updated || StreamFailed(); },
                             give_up > pa_rtclock_now()
                                 ? give_up - pa_rtclock_now()
                                 : 0);
    pa_operation_unref(op);
    if (StreamFailed()) return kRefused;
    pa_usec_t now = 0;
    if (got && pa_stream_get_time(stream, &now) == 0 && now >= end) {
      Trace("time %llu us reached the end",
            static_cast<unsigned long long>(now));
      return 0;
    }
    if (pa_rtclock_now() >= give_up) {
      Trace("time %llu us short of the end %llu us at the bound",
            static_cast<unsigned long long>(now),
            static_cast<unsigned long long>(end));
      return kTimedOut;
    }
    const pa_usec_t left = end > now ? end - now : 0;
    WaitFor([] { return false; },
            std::clamp<pa_usec_t>(left, PA_USEC_PER_MSEC,
                                  10 * PA_USEC_PER_MSEC));
  }
}

int Play(const Options& options, const Sound& sound) {
  if (int failed = Connect(options); failed != 0) return failed;
  if (options.hold > 0) {
    Trace("hold");
    WaitFor([] { return false; }, options.hold);
  }
  if (int failed = OpenStream(options, sound); failed != 0) return failed;
  bool corked = options.start == Start::kCorked;
  if (int failed = WriteAll(sound.bytes.data() + sound.data, sound.data_bytes,
                            options, corked);
      failed != 0) {
    return failed;
  }
  Trace("last frame written");
  const pa_usec_t length =
      pa_bytes_to_usec(sound.data_bytes, &sound.stream_format);
  switch (options.end) {
    case End::kDrain:
      return Drain(length + options.timeout);
    case End::kTiming:
      return WaitForTime(length, length + options.timeout);
    case End::kSilence: {
      const std::size_t block = BlockBytes(sound);
      const std::size_t pad = (block - sound.data_bytes % block) % block;
      Trace("silence %zu bytes to the block of %zu", pad, block);
      const std::vector<char> silence(
          pad, sound.stream_format.format == PA_SAMPLE_U8 ? '\x80' : '\0');
      if (int failed = WriteAll(silence.data(), pad, options, corked);
          failed != 0) {
        return failed;
      }
      return Drain(length + options.timeout);
    }
  }
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: pulse_floor_client [--tlength L] [--prebuf L] "
                 "[--minreq L] [--maxlength L]\n"
                 "         [--latency adjust|early|traditional] "
                 "[--start prebuf|corked]\n"
                 "         [--end drain|timing|silence] [--timeout MS] "
                 "[--hold-after-connect MS] [--trace] FILE.wav\n"
                 "L: milliseconds, Nf frames, or default\n");
    return kUsage;
  }
  tracing = options.trace;
  Sound sound;
  if (!ReadSound(options.file, sound)) {
    std::fprintf(stderr, "pulse_floor_client: %s: not a PCM WAV file\n",
                 options.file);
    return kUsage;
  }
  loop = pa_threaded_mainloop_new();
  context = pa_context_new(pa_threaded_mainloop_get_api(loop),
                           "pulse_floor_client");
  Trace("context created");
  pa_context_set_state_callback(context, OnContextState, nullptr);
  deadline = pa_context_rttime_new(context, PA_USEC_INVALID, OnDeadline,
                                   nullptr);
  pa_threaded_mainloop_start(loop);
  pa_threaded_mainloop_lock(loop);
  const int status = Play(options, sound);
  Trace("disconnect");
  if (stream != nullptr) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  pa_threaded_mainloop_get_api(loop)->time_free(deadline);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  Trace("exit %d", status);
  return status;
}
