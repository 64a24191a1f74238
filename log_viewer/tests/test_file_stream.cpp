// The file reader: lines as the file grows, lines finished by a later write, carriage returns, the empty line
// after the end of the file, bytes that are not UTF-8, empty and unopenable files, and stopping.
#include <gtest/gtest.h>

#include <fstream>

#include "log_stream.h"
#include "support/fake_api_process.h"
#include "support/log_capture.h"
#include "support/stream_collector.h"

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::StreamCollector;

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/app.log"; }
  void TearDown() override { stop(); }

  void write(const std::string& bytes, bool append = true) {
    std::ofstream(path_, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary) << bytes;
  }
  void start(const std::string& path) {
    auto [tx, rx] = kube_svc::stop_signal();
    stop_tx_ = std::move(tx);
    kube_svc::get_file_log_stream(rt_, path, std::move(rx), out_.sender());
  }
  void start() { start(path_); }
  void stop() { stop_tx_ = kube_svc::StopSender{}; }

  std::string dir_ = test_support::temp_dir("quillet-file-stream");
  std::string path_;
  runtime::Runtime rt_{2};
  StreamCollector out_;
  kube_svc::StopSender stop_tx_;
};

}  // namespace

// A last line without line feed is sent once the file stops growing; a line feed that later finishes it makes
// no empty record, and lines appended afterwards arrive, a carriage return before their line feed removed.
TEST_F(FileStreamTest, FollowsTheFileAsItGrows) {
  write("first\r\nsecond\nlast", false);
  start();
  EXPECT_EQ(out_.wait_lines(3, 5s).size(), 3u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"first", "second", "last"}));
  write("\n");  // finishes "last", which was already sent
  write("more\r\n");
  out_.wait_lines(4, 5s);
  EXPECT_EQ(out_.collect_for(1200ms).size(), 4u);
  EXPECT_EQ(out_.texts().back(), "more");
  for (const auto& l : out_.lines()) {
    EXPECT_EQ(l.pod, "");
    EXPECT_EQ(l.container, "");
  }
}

// A line whose writer appends it in two writes stays one record.
TEST_F(FileStreamTest, LineWrittenInTwoWritesIsOneRecord) {
  write("one\nli", false);
  start();
  out_.wait_lines(1, 5s);
  std::this_thread::sleep_for(100ms);
  write("ne\n");
  out_.wait_lines(2, 5s);
  EXPECT_EQ(out_.collect_for(1200ms).size(), 2u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"one", "line"}));
}

// After the end of the file the first empty line read is not sent; the empty lines after it are.
TEST_F(FileStreamTest, FirstEmptyLineAfterTheEndIsDropped) {
  write("a\n", false);
  start();
  out_.wait_lines(1, 5s);
  std::this_thread::sleep_for(700ms);  // the reader has met the end of the file
  write("\n\nb\n");
  out_.wait_lines(3, 5s);
  EXPECT_EQ(out_.collect_for(700ms).size(), 3u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"a", "", "b"}));
}

// A line that is not UTF-8 is reported and still arrives, with U+FFFD for the bad bytes; the lines around it too.
TEST_F(FileStreamTest, NonUtf8LineIsLoggedAndKept) {
  LogCapture lc;
  write("before\nbad \xff\xfe end\nafter\n", false);
  start();
  out_.wait_lines(3, 5s);
  EXPECT_EQ(out_.texts(),
            (std::vector<std::string>{"before", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "after"}));
  auto errs = lc.matching("Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(errs.size(), 1u);
}

struct QuietCase {
  const char* name;
  bool create;
};

// An empty file and a file that cannot be opened both leave the tab empty, without an error.
TEST_F(FileStreamTest, EmptyAndMissingFilesSendNothing) {
  for (auto c : {QuietCase{"empty", true}, QuietCase{"missing", false}}) {
    SCOPED_TRACE(c.name);
    LogCapture lc;
    std::string path = dir_ + "/" + c.name + ".log";
    if (c.create) std::ofstream(path).flush();
    start(path);
    EXPECT_TRUE(out_.collect_for(1200ms).empty());
    EXPECT_EQ(lc.matching("Starting file stream").size(), 1u);
    EXPECT_TRUE(lc.matching("Failed to read file").empty());
    stop();
  }
}

// Dropping the stop sender ends the reader at once, also while it waits at the end of the file.
TEST_F(FileStreamTest, StopEndsTheReader) {
  LogCapture lc;
  write("x\n", false);
  start();
  out_.wait_lines(1, 5s);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  while (lc.matching("Closing file stream").empty() && std::chrono::steady_clock::now() - t0 < 2s)
    std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  // The reader's sending end is gone with it: only the collector's own keeps the queue open.
  out_.drop_sender();
  std::vector<kube_svc::WorkerMsg> rest;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<bool> r;
  while (!(r = out_.receiver().try_recv_batch(rest, 100)).has_value() || *r) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}
