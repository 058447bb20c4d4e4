#include "kavero_device/helpers/allocation_tracer/allocation_tracer.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace allocation_tracer {

// Reaches the engine's configuration: tests apply TF_DEBUG_CMDS texts to an engine built with
// the variable unset, so that stack mode can be exercised also in a build without an unwinder
// (where asking for it through the variable ends the process).
class engine_test_peer {
 public:
  static void apply(engine& e, const std::string& commands) { e.apply_commands(commands); }
  static bool trend_for_host(const engine& e) { return e.trend_for_host_; }
  static bool trend_for_device(const engine& e) { return e.trend_for_device_; }
  static bool stack_mode(const engine& e) { return e.stack_mode_; }
  static bool pointers_trace(const engine& e) { return e.pointers_trace_; }
  static uint32_t first_op(const engine& e) { return e.window_first_op_; }
  static uint32_t last_op(const engine& e) { return e.window_last_op_; }
  static uint32_t first_session(const engine& e) { return e.window_first_session_; }
  static uint32_t last_session(const engine& e) { return e.window_last_session_; }
  static uint32_t dump_frequency(const engine& e) { return e.dump_frequency_; }
};

namespace {

using nlohmann::json;
using peer = engine_test_peer;

const void* Address(uint64_t value) { return reinterpret_cast<const void*>(value); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test runs in a fresh working directory, where the tracer writes its files.
class AllocationTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvu_tracer_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char* name :
         {"TF_DEBUG_CMDS", "OMPI_COMM_WORLD_RANK", "KVUSIM_RANK", "TF_MEMORY_DUMP_DIR"}) {
      unsetenv(name);
    }
  }

  void TearDown() override {
    unsetenv("TF_DEBUG_CMDS");
    unsetenv("KVUSIM_RANK");
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    nftw(
        dir_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  // The names of the files written so far, sorted.
  std::vector<std::string> Files() const { return Listing("."); }

  // The names in `directory`, sorted.
  static std::vector<std::string> Listing(const char* directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory);
    if (listing == nullptr) return names;
    while (dirent* item = readdir(listing)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The dumps, as (number, name without the number) in the order of their numbers.
  std::vector<std::pair<uint64_t, std::string>> Dumps() const {
    std::vector<std::pair<uint64_t, std::string>> dumps;
    for (const std::string& name : Files()) {
      const size_t underscore = name.find('_');
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      dumps.emplace_back(std::stoull(name.substr(0, underscore)),
                         name.substr(underscore + 1, name.size() - underscore - 6));
    }
    std::sort(dumps.begin(), dumps.end());
    return dumps;
  }

  // The document of the one dump whose name (without its number) is `name`.
  json Dump(const std::string& name) const {
    std::string found;
    for (const auto& dump : Dumps()) {
      if (dump.second != name) continue;
      EXPECT_TRUE(found.empty()) << "two dumps named " << name;
      found = std::to_string(dump.first) + "_" + name + ".json";
    }
    EXPECT_FALSE(found.empty()) << "no dump named " << name;
    if (found.empty()) return json();
    return json::parse(ReadFile(found));
  }

  std::string dir_;
  std::string old_cwd_;
};

TEST_F(AllocationTracerTest, SwitchesOfTheDebugCommands) {
  struct Case {
    const char* commands;
    bool host, device, stack, pointers;
    uint32_t first_op, last_op, first_session, last_session, frequency;
  };
  const uint32_t kMax = 4294967295u;
  const Case cases[] = {
      {"", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"alloc_trend:0", true, true, false, false, 0, kMax, 0, kMax, 1000000},
      {"alloc_trend_for:CPU,Kvu,gpu", true, true, false, false, 0, kMax, 0, kMax, 1000000},
      {"alloc_trend_for:kvu", false, true, false, false, 0, kMax, 0, kMax, 1000000},
      {"alloc_trend_for", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"alloc_trendy:1", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      // Trend flags are only ever set.
      {"alloc_trend_for:cpu alloc_trend_for:gpu", true, false, false, false, 0, kMax, 0, kMax,
       1000000},
      {"pointers_trace:TRUE", false, false, false, true, 0, kMax, 0, kMax, 1000000},
      {"pointers_trace:On", false, false, false, true, 0, kMax, 0, kMax, 1000000},
      {"pointers_trace:1 pointers_trace:yes", false, false, false, false, 0, kMax, 0, kMax,
       1000000},
      {"pointers_trace:1 pointers_trace:", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"dump_frequency:", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"dump_frequency:3", false, false, false, false, 0, kMax, 0, kMax, 3},
      {"dump_frequency:\t42abc", false, false, false, false, 0, kMax, 0, kMax, 42},
      {"dump_frequency:abc", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"dump_frequency:99999999999", false, false, false, false, 0, kMax, 0, kMax, 1000000},
      {"stack_trace_to_memop:-1", false, false, true, false, 0, kMax, 0, kMax, 1000000},
      {"stack_trace_from_memop:10 stack_trace_to_memop:20 stack_trace_from_session:2 "
       "stack_trace_to_session:+3",
       false, false, true, false, 10, 20, 2, 3, 1000000},
      {"stack_trace:", false, false, true, false, 0, kMax, 0, kMax, 1000000},
      {"stack_trace_anything:7", false, false, true, false, 0, kMax, 0, kMax, 1000000},
      // A value may hold further colons; other tools' tokens and empty tokens are ignored.
      {"dump_frequency:5:6  nan_check other:1", false, false, false, false, 0, kMax, 0, kMax, 5},
      // A later switch overrides an earlier one.
      {"stack_trace_from_memop:4 stack_trace_from_memop:9", false, false, true, false, 9, kMax, 0,
       kMax, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    engine tracer;
    peer::apply(tracer, c.commands);
    EXPECT_EQ(peer::trend_for_host(tracer), c.host);
    EXPECT_EQ(peer::trend_for_device(tracer), c.device);
    EXPECT_EQ(peer::stack_mode(tracer), c.stack);
    EXPECT_EQ(peer::pointers_trace(tracer), c.pointers);
    EXPECT_EQ(peer::first_op(tracer), c.first_op);
    EXPECT_EQ(peer::last_op(tracer), c.last_op);
    EXPECT_EQ(peer::first_session(tracer), c.first_session);
    EXPECT_EQ(peer::last_session(tracer), c.last_session);
    EXPECT_EQ(peer::dump_frequency(tracer), c.frequency);
  }
}

#ifndef KVU_HAVE_LIBUNWIND
TEST_F(AllocationTracerTest, StackModeWithoutUnwinderEndsTheProcessBeforeWritingAnything) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TF_DEBUG_CMDS", "alloc_trend stack_trace_from_session:1", 1);
  EXPECT_DEATH({ engine tracer; }, "Stack trace requested but libunwind is not detected!");
  EXPECT_TRUE(Files().empty());
}
#endif

TEST_F(AllocationTracerTest, FailedRequestWritesTheOutOfMemoryDumpInEveryConfiguration) {
  engine tracer;
  EXPECT_TRUE(Files().empty()) << "no trend file without the switch";
  tracer.allocate(Address(0x1000), 256, false);  // memop 1 -> 2
  testing::internal::CaptureStdout();
  tracer.allocate(nullptr, 4096, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // The record and the line carry the counter before the failed request was counted.
  EXPECT_EQ(out, "OOM occured at session: 1, memop: 2\n");
  EXPECT_EQ(tracer.memop(), 3u);

  ASSERT_EQ(Dumps().size(), 1u);
  const json document = Dump("oom_CPU_1");
  // Pretty-printed with four blanks and one final line feed.
  const std::string file = std::to_string(Dumps()[0].first) + "_oom_CPU_1.json";
  EXPECT_EQ(ReadFile(file), document.dump(4) + "\n");
  // The stack of the failed request starts at the frame that asked for the memory.
  json without_stack = document;
  const std::string stack = without_stack[0]["oom"]["stack"];
#ifdef KVU_HAVE_LIBUNWIND
  EXPECT_EQ(stack.rfind("allocation_tracer::(anonymous namespace)::AllocationTracerTest_"
                        "FailedRequestWritesTheOutOfMemoryDumpInEveryConfiguration_Test::TestBody()+",
                        0),
            0u)
      << stack;
#else
  EXPECT_EQ(stack, "");
#endif
  without_stack[0]["oom"]["stack"] = "";
  EXPECT_EQ(without_stack, json::parse(R"([{
      "CPU": [], "KVU": [],
      "oom": {"memop": "2", "requested_size": "4096", "stack": ""},
      "session": 1}])"));
}

// The dumps go to the directory of the setting, a link planted at a name is not written
// through, and a dump never replaces a file an earlier run (or anyone) left at its name.
TEST_F(AllocationTracerTest, DumpsStayInTheirDirectoryAndReplaceNothing) {
  ASSERT_EQ(mkdir("dumps", 0755), 0);
  setenv("TF_MEMORY_DUMP_DIR", "dumps", 1);
  setenv("TF_DEBUG_CMDS", "alloc_trend:1", 1);
  std::ofstream("victim") << "keep";
  ASSERT_EQ(symlink("../victim", "dumps/alloc_trend.csv"), 0);
  engine tracer;
  unsetenv("TF_MEMORY_DUMP_DIR");  // read once, at start
  testing::internal::CaptureStdout();
  tracer.allocate(nullptr, 64, false);
  std::string first;
  for (const std::string& name : Listing("dumps")) {
    if (name.find("_oom_CPU_1.json") != std::string::npos) first = name;
  }
  ASSERT_FALSE(first.empty());
  const uint64_t number = std::stoull(first);
  const std::string next = std::to_string(number + 1) + "_oom_CPU_1.json";
  const std::string after = std::to_string(number + 2) + "_oom_CPU_1.json";
  ASSERT_EQ(symlink("../victim", ("dumps/" + next).c_str()), 0);
  std::ofstream("dumps/" + after) << "earlier run";
  tracer.allocate(nullptr, 64, false);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(ReadFile("victim"), "keep");
  EXPECT_EQ(ReadFile("dumps/" + after), "earlier run");
  const std::string written = "dumps/" + std::to_string(number + 3) + "_oom_CPU_1.json";
  EXPECT_EQ(json::parse(ReadFile(written))[0]["oom"]["requested_size"], "64");
  EXPECT_EQ(Files(), (std::vector<std::string>{"dumps", "victim"}));
}

TEST_F(AllocationTracerTest, FailedRequestOfZeroBytesIsNoOutOfMemory) {
  engine tracer;
  testing::internal::CaptureStdout();
  tracer.allocate(nullptr, 0, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(tracer.memop(), 2u);
}

TEST_F(AllocationTracerTest, OutOfMemoryInALaterSessionListsEverySessionAndNumbersDumps) {
  setenv("KVUSIM_RANK", "3", 1);
  engine tracer;
  tracer.on_session_destroy();
  tracer.on_session_destroy();
  ASSERT_EQ(tracer.session(), 3u);
  testing::internal::CaptureStdout();
  tracer.allocate(nullptr, 512, true);
  tracer.allocate(nullptr, 1024, false);
  testing::internal::GetCapturedStdout();

  const auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[1].first, dumps[0].first + 1);
  EXPECT_EQ(dumps[0].second, "3_oom_KVU_3");
  EXPECT_EQ(dumps[1].second, "3_oom_CPU_3");
  const json document = Dump("3_oom_KVU_3");
  ASSERT_EQ(document.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(document[i]["session"], i + 1);
    EXPECT_EQ(document[i].contains("oom"), i == 2);
  }
  EXPECT_EQ(document[2]["oom"]["requested_size"], "512");
  EXPECT_EQ(document[2]["oom"]["memop"], "1");
}

TEST_F(AllocationTracerTest, TrendRowsAreFlushedAtMultiplesOfTheDumpFrequency) {
  setenv("TF_DEBUG_CMDS", "alloc_trend_for:kvu dump_frequency:3", 1);
  engine tracer;
  ASSERT_EQ(Files(), std::vector<std::string>{"alloc_trend.csv"});
  EXPECT_EQ(ReadFile("alloc_trend.csv"), "");

  tracer.allocate(Address(0x10000), 256, true);  // memop 2
  EXPECT_EQ(ReadFile("alloc_trend.csv"), "") << "rows wait for the next flush point";
  tracer.allocate(Address(0x20000), 512, true);    // memop 3: flush
  tracer.allocate(Address(0x30000), 256, false);   // memop 4: host kind, no row, no flush
  tracer.deallocate(Address(0x10000), 256, true);  // memop 5
  tracer.allocate(Address(0x40000), 1024, true);   // memop 6: flush, numbering goes on

  const std::vector<std::string> lines = Lines(ReadFile("alloc_trend.csv"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "timestamp,memop,cpu_count,cpu_size,kvu_count,kvu_size");
  const char* expected_tails[] = {",0,0,0,1,256", ",1,0,0,2,768", ",2,0,0,1,512", ",3,0,0,2,1536"};
  int64_t previous = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string& line = lines[i + 1];
    const size_t comma = line.find(',');
    EXPECT_EQ(line.substr(comma), expected_tails[i]);
    const int64_t timestamp = std::stoll(line.substr(0, comma));
    EXPECT_GE(timestamp, previous);
    previous = timestamp;
  }
}

TEST_F(AllocationTracerTest, DumpFrequencyZeroMeansNoPeriodicFlush) {
  setenv("TF_DEBUG_CMDS", "alloc_trend:1 dump_frequency:0", 1);
  {
    engine tracer;
    for (uint64_t i = 1; i <= 1000; ++i) {
      tracer.allocate(Address(i << 12), 256, i % 2 == 0);
      tracer.deallocate(Address(i << 12), 256, i % 2 == 0);
    }
    EXPECT_EQ(ReadFile("alloc_trend.csv"), "");
    tracer.on_session_destroy();
    const std::vector<std::string> lines = Lines(ReadFile("alloc_trend.csv"));
    ASSERT_EQ(lines.size(), 2001u);
    EXPECT_EQ(lines.back().substr(lines.back().find(',')), ",1999,0,0,0,0");
    tracer.allocate(Address(0x5000), 256, false);
  }
  // The exit of the tracer flushes what is left.
  const std::vector<std::string> lines = Lines(ReadFile("alloc_trend.csv"));
  ASSERT_EQ(lines.size(), 2002u);
  EXPECT_EQ(lines.back().substr(lines.back().find(',')), ",2000,1,256,0,0");
}

// Stack mode, switched on through the peer so that the same tests run in every build.
class StackModeTest : public AllocationTracerTest {};

TEST_F(StackModeTest, AbandonedChunksAreListedUnderTheSessionOfTheirAllocation) {
  engine tracer;
  peer::apply(tracer, "stack_trace:");
  tracer.allocate(Address(0x1000), 256, false);  // session 1, freed in session 2
  tracer.allocate(Address(0x2000), 512, true);   // session 1, never freed
  tracer.on_session_destroy();
  tracer.deallocate(Address(0x1000), 256, false);
  tracer.deallocate(Address(0x9000), 256, false);  // never recorded: ignored
  tracer.allocate(Address(0x3000), 768, true);     // session 2
  tracer.on_session_destroy();
  tracer.on_session_destroy();  // session 4 begins

  const json first = Dump("end_of_session_1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["CPU"].size(), 1u);
  EXPECT_EQ(first[0]["KVU"][0]["size"], 512);

  const json third = Dump("end_of_session_3");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0]["CPU"], json::array());
  json kvu = third[0]["KVU"];
  ASSERT_EQ(kvu.size(), 1u);
  ASSERT_TRUE(kvu[0]["stack"].is_string());
#ifndef KVU_HAVE_LIBUNWIND
  EXPECT_EQ(kvu[0]["stack"], "");
#endif
  kvu[0].erase("stack");
  EXPECT_EQ(kvu, json::parse(R"([{"count": 1, "pointers": [], "size": 512}])"));
  EXPECT_EQ(third[1]["KVU"][0]["size"], 768);
  EXPECT_EQ(third[2], json::parse(R"({"CPU": [], "KVU": [], "session": 3})"));

  // Dumps of every kind share one numbering.
  const auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 3u);
  EXPECT_EQ(dumps[2].first, dumps[0].first + 2);
}

#ifdef KVU_HAVE_LIBUNWIND
// Out of line, so that each is a frame of its own on the stacks of what it allocates.
__attribute__((noinline)) void AllocateAtTheFirstPlace(engine& tracer, uint64_t address) {
  tracer.allocate(Address(address), 256, true);
  asm volatile("");  // keeps the call from becoming a jump
}
__attribute__((noinline)) void AllocateAtTheSecondPlace(engine& tracer, uint64_t address) {
  tracer.allocate(Address(address), 1024, true);
  asm volatile("");
}
#endif

// Allocates device chunks of `sizes` at 0x1000, 0x2000, ... from one call site, so that they
// share a stack. The count is read at run time: an unrolled loop has several sites.
void AllocateFromOneSite(engine& tracer, const std::vector<uint64_t>& sizes) {
  volatile size_t count = sizes.size();
  for (size_t i = 0; i < count; ++i) tracer.allocate(Address(0x1000 * (i + 1)), sizes[i], true);
}

#ifdef KVU_HAVE_LIBUNWIND

TEST_F(StackModeTest, ChunksAreGroupedByTheStackThatAllocatedThem) {
  engine tracer;
  peer::apply(tracer, "stack_trace:");
  volatile int times = 2;  // a loop the compiler cannot unroll into two call sites
  for (int i = 0; i < times; ++i) AllocateAtTheFirstPlace(tracer, 0x1000 * (i + 1));
  AllocateAtTheSecondPlace(tracer, 0x3000);
  tracer.dump_abandoned("stacks");
  const json groups = Dump("stacks")[0]["KVU"];
  ASSERT_EQ(groups.size(), 2u) << groups;
  for (const json& group : groups) {
    const std::string stack = group["stack"];
    // The first frame is the one that asked for the memory: the tracer's own are left out.
    const char* first = group["count"] == 2
                            ? "allocation_tracer::(anonymous namespace)::AllocateAtTheFirstPlace("
                            : "allocation_tracer::(anonymous namespace)::AllocateAtTheSecondPlace(";
    EXPECT_EQ(stack.rfind(first, 0), 0u) << stack;
    EXPECT_EQ(group["size"], group["count"] == 2 ? 512 : 1024) << group;
    // Its callers follow, one per line.
    EXPECT_NE(stack.find("\nallocation_tracer::(anonymous namespace)::StackModeTest_"
                         "ChunksAreGroupedByTheStackThatAllocatedThem_Test::TestBody()+"),
              std::string::npos)
        << stack;
    EXPECT_EQ(stack.find("allocation_tracer::engine::"), std::string::npos) << stack;
  }
}
#endif

TEST_F(StackModeTest, PointerListingNamesEveryChunkOfAGroup) {
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing);
    engine tracer;
    peer::apply(tracer, listing ? "stack_trace: pointers_trace:on" : "stack_trace:");
    AllocateFromOneSite(tracer, {256, 1024});
    tracer.dump_abandoned("check_" + std::to_string(listing));
    const json group = Dump("check_" + std::to_string(listing))[0]["KVU"][0];
    EXPECT_EQ(group["count"], 2);
    EXPECT_EQ(group["size"], 1280);
    if (!listing) {
      EXPECT_EQ(group["pointers"], json::array());
      continue;
    }
    ASSERT_EQ(group["pointers"].size(), 2u);
    uint64_t sum = 0;
    std::vector<std::string> addresses;
    for (const json& pointer : group["pointers"]) {
      sum += std::stoull(pointer["size"].get<std::string>());
      addresses.push_back(pointer["address"]);
      EXPECT_TRUE(pointer["op_no"] == "2" || pointer["op_no"] == "3") << pointer;
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"4096", "8192"}));
    EXPECT_EQ(sum, 1280u);
  }
}

TEST_F(StackModeTest, WindowDecidesWhatIsRecordedAndListed) {
  engine tracer;
  // memop window [3, 4]: the allocation at memop 2 is outside; the one at 3 is recorded; its
  // free at memop 5 is outside the window, so it stays recorded.
  peer::apply(tracer, "stack_trace_from_memop:3 stack_trace_to_memop:4");
  tracer.allocate(Address(0x1000), 256, false);    // memop 2
  tracer.allocate(Address(0x2000), 256, false);    // memop 3
  tracer.allocate(Address(0x2000), 4096, false);   // memop 4: same address, first record stays
  tracer.deallocate(Address(0x2000), 256, false);  // memop 5
  tracer.dump_abandoned("window");
  const json group = Dump("window")[0]["CPU"];
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0]["count"], 1);
  EXPECT_EQ(group[0]["size"], 256);
}

TEST_F(StackModeTest, SessionsBelowTheWindowAreLeftOutOfDumpsAndMarkedInStatistics) {
  engine tracer;
  peer::apply(tracer, "stack_trace_from_session:3 stack_trace_to_session:3");
  for (int i = 0; i < 4; ++i) tracer.on_session_destroy();
  ASSERT_EQ(tracer.session(), 5u);
  tracer.dump_abandoned("late");
  const json document = Dump("late");
  ASSERT_EQ(document.size(), 3u);
  EXPECT_EQ(document[0]["session"], 3);
  EXPECT_EQ(document[2]["session"], 5);

  testing::internal::CaptureStderr();
  tracer.print_session_statistics();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Current session: 5, current memop: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Device CPU chunks in use: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("\tSession: 1 not captured "), std::string::npos) << log;
  EXPECT_NE(log.find("\tSession: 3 in use: 0 (0 B)"), std::string::npos) << log;
  EXPECT_NE(log.find("\tSession: 4 not captured "), std::string::npos) << log;
}

TEST_F(StackModeTest, PeriodicDumpsComeWithTrendFlushesInsideTheWindow) {
  engine tracer;
  peer::apply(tracer, "stack_trace: alloc_trend_for:cpu dump_frequency:2");
  tracer.allocate(Address(0x1000), 256, true);   // memop 2, device kind: no trend, no dump
  tracer.allocate(Address(0x2000), 256, false);  // memop 3
  tracer.allocate(Address(0x3000), 256, false);  // memop 4: flush and periodic dump
  const auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].second, "session_1");
  // The dump runs inside the report of memop 4, before that chunk is recorded.
  const json document = Dump("session_1");
  EXPECT_EQ(document[0]["CPU"][0]["count"], 1);
  EXPECT_EQ(document[0]["KVU"][0]["count"], 1);
}

TEST_F(StackModeTest, ExitWritesTheTerminateDump) {
  {
    engine tracer;
    peer::apply(tracer, "stack_trace:");
    tracer.allocate(Address(0x1000), 256, true);
  }
  EXPECT_EQ(Dump("terminate")[0]["KVU"][0]["size"], 256);
}

TEST_F(AllocationTracerTest, DeviceSentinelEndsTheSessionOfTheProcessTracer) {
  engine* tracer = get_engine();
  ASSERT_NE(tracer, nullptr);
  const uint64_t session = tracer->session();
  const uint64_t memop = tracer->memop();
  { device_sentinel sentinel; }
  EXPECT_EQ(tracer->session(), session + 1);
  const allocation_tracer handle(true);
  handle.allocate(Address(0x1000), 256);
  handle.deallocate(Address(0x1000), 256);
  EXPECT_EQ(tracer->memop(), memop + 2);
}

}  // namespace
}  // namespace allocation_tracer
