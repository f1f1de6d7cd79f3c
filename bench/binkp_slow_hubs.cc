// binkp_slow_hubs COUNT DELAY_MS: COUNT scripted BinkP hubs on 127.0.0.1
// for the parallel-poll benchmark; hub N (from 1) is 2:5020/N. Each serves
// one session: it waits DELAY_MS after the caller connected before it
// greets, then runs an empty transfer (M_EOB both ways). Prints the port of
// each hub, one a line, then "ready"; once every hub has served its session
// (or given up, a minute at most), prints "served N" and exits with 0 iff
// all COUNT sessions ended well.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/scripted_binkp_peer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: binkp_slow_hubs COUNT DELAY_MS\n");
    return 2;
  }
  using wavecall::testing::PeerLink;
  using wavecall::testing::ScriptedBinkPPeer;
  const int count = std::atoi(argv[1]);
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  std::atomic<int> served{0};
  std::vector<std::unique_ptr<ScriptedBinkPPeer>> hubs;
  for (int i = 0; i < count; ++i) {
    hubs.push_back(std::make_unique<ScriptedBinkPPeer>("127.0.0.1"));
    if (!hubs.back()->ok()) return 1;
    std::printf("%u\n", static_cast<unsigned>(hubs.back()->port()));
  }
  for (size_t i = 0; i < hubs.size(); ++i) {
    const std::string address = "2:5020/" + std::to_string(i + 1) + "@fidonet";
    hubs[i]->Serve([delay, address, &served](PeerLink& link) {
      link.Pause(delay);
      if (link.Greet({.address = address}) && link.Transfer()) ++served;
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (const auto& hub : hubs) hub->Wait();
  std::printf("served %d\n", served.load());
  return served == count ? 0 : 1;
}
