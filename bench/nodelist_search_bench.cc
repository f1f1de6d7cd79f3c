// nodelist_search_bench RUNS FILE TEXT...: the search alone, in process,
// without the program's start-up: for each TEXT the median time of RUNS
// complete searches of FILE, and the number of matches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nodelist/nodelist_search.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: nodelist_search_bench RUNS FILE TEXT...\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  for (int a = 3; a < argc; ++a) {
    std::vector<double> times;
    int matches = 0;
    for (int r = 0; r <= runs; ++r) {  // the first run warms the cache
      const auto start = std::chrono::steady_clock::now();
      wavecall::TNodeListSearch search;
      search.CheckIBN = true;
      search.ResetSearch(argv[2], argv[a]);
      wavecall::RecNodeSearch rec;
      matches = 0;
      while (search.FindNext(rec)) ++matches;
      const std::chrono::duration<double, std::milli> ms =
          std::chrono::steady_clock::now() - start;
      if (r > 0) times.push_back(ms.count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.2f %d\n", times[times.size() / 2], matches);
  }
  return 0;
}
