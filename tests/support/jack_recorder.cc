// A JACK client that records what reaches its two input ports and when:
//   jack_recorder CLIENT_NAME OUTPUT_PREFIX
// It registers CLIENT_NAME:in_1 and CLIENT_NAME:in_2, creates
// OUTPUT_PREFIX.ready once active (one line: the server's rate and its
// frames a cycle), and on SIGTERM or SIGINT writes
// OUTPUT_PREFIX.raw (32-bit float frames, in_1 and in_2 interleaved, from
// the first cycle on) and OUTPUT_PREFIX.times (one line per cycle: the
// index of its first frame and the CLOCK_MONOTONIC time in seconds at
// which the cycle ran, which on a paced server is when it was played).
// At most ten minutes are kept.
#include <jack/jack.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxSeconds = 600;

struct Cycle {
  std::size_t first_frame;
  double seconds;
};

jack_client_t* client = nullptr;
jack_port_t* ports[2] = {nullptr, nullptr};
std::vector<float> samples;
std::vector<Cycle> cycles;
std::atomic<std::size_t> frames_kept{0};
std::atomic<std::size_t> cycles_kept{0};
volatile sig_atomic_t stop = 0;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Runs on JACK's thread: no allocation, no locks.
int Process(jack_nframes_t frames, void*) {
  const double seconds = Now();
  const std::size_t first = frames_kept.load(std::memory_order_relaxed);
  const std::size_t cycle = cycles_kept.load(std::memory_order_relaxed);
  if (first + frames > samples.size() / 2 || cycle == cycles.size()) return 0;
  const auto* left =
      static_cast<const float*>(jack_port_get_buffer(ports[0], frames));
  const auto* right =
      static_cast<const float*>(jack_port_get_buffer(ports[1], frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    samples[2 * (first + i)] = left[i];
    samples[2 * (first + i) + 1] = right[i];
  }
  cycles[cycle] = {first, seconds};
  cycles_kept.store(cycle + 1, std::memory_order_release);
  frames_kept.store(first + frames, std::memory_order_release);
  return 0;
}

void OnSignal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jack_recorder CLIENT_NAME OUTPUT_PREFIX\n");
    return 2;
  }
  const std::string prefix = argv[2];
  client = jack_client_open(argv[1], JackNoStartServer, nullptr);
  if (client == nullptr) {
    std::fprintf(stderr, "jack_recorder: no JACK server\n");
    return 1;
  }
  const jack_nframes_t rate = jack_get_sample_rate(client);
  const jack_nframes_t period = jack_get_buffer_size(client);
  samples.assign(2 * kMaxSeconds * rate, 0.0f);
  cycles.resize(kMaxSeconds * rate / period + 1);
  ports[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE,
                                JackPortIsInput, 0);
  ports[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE,
                                JackPortIsInput, 0);
  if (ports[0] == nullptr || ports[1] == nullptr ||
      jack_set_process_callback(client, Process, nullptr) != 0 ||
      jack_activate(client) != 0) {
    std::fprintf(stderr, "jack_recorder: could not start the client\n");
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // Written aside and renamed, so that a reader never finds the file
  // without its line.
  const std::string writing = prefix + ".ready.part";
  if (FILE* ready = std::fopen(writing.c_str(), "w")) {
    std::fprintf(ready, "%u %u\n", rate, period);
    if (std::fclose(ready) == 0) {
      std::rename(writing.c_str(), (prefix + ".ready").c_str());
    }
  }
  while (!stop) usleep(10000);
  jack_deactivate(client);
  jack_client_close(client);

  const std::size_t frames = frames_kept.load(std::memory_order_acquire);
  const std::size_t cycle_count = cycles_kept.load(std::memory_order_acquire);
  FILE* raw = std::fopen((prefix + ".raw").c_str(), "wb");
  FILE* times = std::fopen((prefix + ".times").c_str(), "w");
  if (raw == nullptr || times == nullptr) return 1;
  std::fwrite(samples.data(), sizeof(float), 2 * frames, raw);
  for (std::size_t i = 0; i < cycle_count; ++i) {
    std::fprintf(times, "%zu %.6f\n", cycles[i].first_frame, cycles[i].seconds);
  }
  std::fclose(raw);
  return std::fclose(times) == 0 ? 0 : 1;
}
