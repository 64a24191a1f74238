// The file reader: lines as the file grows, lines finished by a later write, carriage returns, empty lines after
// the end of the file, bytes that are not UTF-8, empty and unopenable files, FIFOs and endless devices, files
// truncated, rotated and re-created under the followed name, and stopping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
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
  // Waits (at most 10 s) for the condition.
  template <class F>
  bool wait_until(F&& done) {
    return test_support::eventually(std::forward<F>(done), std::chrono::seconds(10));
  }
  // How often the reader has found nothing new at the end of its file.
  static size_t polls(LogCapture& lc) { return lc.matching("File stream at its end").size(); }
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
  // The held-back "li" goes out as a line once the file has not grown for one wait: 2 s here, time enough for
  // the second write on a loaded machine.
  test_support::ScopedWaitScale slow(4);
  LogCapture lc;
  write("one\nli", false);
  start();
  out_.wait_lines(1);
  ASSERT_TRUE(wait_until([&] { return polls(lc) >= 1; }));  // "li" read and held back, the end met
  write("ne\n");
  out_.wait_lines(2, 5s);
  EXPECT_EQ(out_.collect_for(1200ms).size(), 2u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"one", "line"}));
}

// Empty lines appended after the reader met the end of the file are all kept, the first one too.
TEST_F(FileStreamTest, EmptyLinesAppendedAfterTheEndAreKept) {
  LogCapture lc;
  write("a\n", false);
  start();
  out_.wait_lines(1, 5s);
  // The reader has met the end of the file once it polls again.
  ASSERT_TRUE(wait_until([&] { return polls(lc) >= 2; }));
  write("\n\nb\n");
  out_.wait_lines(4, 5s);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"a", "", "", "b"}));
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
  // The wait at the end of the file lasts 20 s here, so that a reader that ends only when its wait is over is
  // told from one that ends at once, however loaded the machine.
  test_support::ScopedWaitScale slow(40);
  LogCapture lc;
  write("x\n", false);
  start();
  out_.wait_lines(1);
  ASSERT_TRUE(wait_until([&] { return polls(lc) >= 1; }));  // waiting at the end of the file
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_TRUE(test_support::eventually([&] { return !lc.matching("Closing file stream").empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The reader's sending end is gone with it: only the collector's own keeps the queue open.
  out_.drop_sender();
  std::vector<kube_svc::WorkerMsg> rest;
  EXPECT_TRUE(test_support::eventually([&] {
    const std::optional<bool> r = out_.receiver().try_recv_batch(rest, 100);
    return r.has_value() && !*r;
  })) << "the queue did not close";
}

// ---------------------------------------------------------------------------------------------------------------
// Files that change under the follower: it follows the name, as `tail -F` does.

// Truncated (shorter than what was read, or rewritten past it before the reader looked again), rotated (moved
// away, the writer finishing its last line in the old file, a new file under the name) and deleted then created
// again: every line arrives once, whole, in order.
TEST_F(FileStreamTest, FollowsTheNameThroughTruncationRotationAndRecreation) {
  test_support::ScopedWaitScale fast(0.1);
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"truncated shorter", [this] { write("c\n", false); }, {"first line", "second", "c"}},
      {"rewritten longer",
       [this] { write("a much longer replacement line\nand one more\n", false); },
       {"first line", "second", "a much longer replacement line", "and one more"}},
      {"rotated",
       [this] {
         fs::rename(path_, path_ + ".1");
         std::ofstream(path_ + ".1", std::ios::app) << "last of old\n";
         write("new one\nnew two\n", false);
       },
       {"first line", "second", "last of old", "new one", "new two"}},
      {"deleted and created again",
       [this] {
         fs::remove(path_);
         write("reborn\n", false);
       },
       {"first line", "second", "reborn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture lc;
    out_ = StreamCollector();
    write("first line\nsecond\n", false);
    start();
    out_.wait_lines(2, 5s);
    ASSERT_TRUE(wait_until([&] { return polls(lc) >= 2; }));
    c.change();
    out_.wait_lines(c.want.size(), 10s);
    EXPECT_EQ(out_.texts(), c.want);
    // Appended later: still followed.
    write("after\n");
    auto want = c.want;
    want.push_back("after");
    out_.wait_lines(want.size(), 10s);
    EXPECT_EQ(out_.texts(), want);
    stop();
    fs::remove(path_ + ".1");
  }
}

// While the followed name is gone the tab says so; once a file is there again it is read from its start.
TEST_F(FileStreamTest, DeletedFileIsWaitedForAndReported) {
  test_support::ScopedWaitScale fast(0.1);
  write("one\n", false);
  auto [tx, rx] = kube_svc::stop_signal();
  auto status = tx.status();
  stop_tx_ = std::move(tx);
  kube_svc::get_file_log_stream(rt_, path_, std::move(rx), out_.sender());
  out_.wait_lines(1, 5s);
  std::filesystem::remove(path_);
  ASSERT_TRUE(wait_until([&] { return !status->empty(); }));
  auto f = status->failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].source, path_);
  EXPECT_NE(f[0].text.find("No such file or directory"), std::string::npos) << f[0].text;
  write("two\n", false);
  out_.wait_lines(2, 5s);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(wait_until([&] { return status->empty(); }));
}

// A file that is not there or cannot be read: the reader ends and the tab says what failed.
TEST_F(FileStreamTest, UnopenableFileIsReported) {
  const std::string dir_path = dir_ + "/a-folder";
  std::filesystem::create_directory(dir_path);
  struct Case {
    std::string path;
    const char* text;
  };
  for (const auto& c : {Case{dir_ + "/missing.log", "No such file or directory"}, Case{dir_path, "Is a directory"}}) {
    SCOPED_TRACE(c.path);
    auto [tx, rx] = kube_svc::stop_signal();
    auto status = tx.status();
    stop_tx_ = std::move(tx);
    kube_svc::get_file_log_stream(rt_, c.path, std::move(rx), out_.sender());
    ASSERT_TRUE(wait_until([&] { return !status->empty(); }));
    auto f = status->failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].source, c.path);
    EXPECT_NE(f[0].text.find(c.text), std::string::npos) << f[0].text;
    stop();
  }
}

// A FIFO opened as a log file: opening never blocks a thread, its lines arrive once a writer comes, and the
// reader ends on its stop whether a writer came or not (the runtime, whose pool joins its threads, goes too).
TEST_F(FileStreamTest, FifoNeverBlocksAndIsFollowed) {
  test_support::ScopedWaitScale fast(0.1);
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "with a writer" : "without a writer");
    LogCapture lc;
    auto rt = std::make_unique<runtime::Runtime>(2);
    auto [tx, rx] = kube_svc::stop_signal();
    kube_svc::get_file_log_stream(*rt, fifo, std::move(rx), out_.sender());
    int wfd = -1;
    if (writer) {
      // Opening the writing end succeeds once the reader has its end open.
      ASSERT_TRUE(wait_until([&] { return (wfd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
      ASSERT_EQ(::write(wfd, "piped\n", 6), 6);
      out_.wait_lines(1, 5s);
      EXPECT_EQ(out_.texts(), std::vector<std::string>{"piped"});
    } else {
      ASSERT_TRUE(wait_until([&] { return polls(lc) >= 1; }));
    }
    tx = kube_svc::StopSender{};
    EXPECT_TRUE(wait_until([&] { return !lc.matching("Closing file stream").empty(); }));
    // The runtime goes within the bound; a pool thread stuck in open() would hold it forever.
    std::atomic<bool> gone{false};
    std::thread t([&] {
      rt.reset();
      gone = true;
    });
    bool ended = wait_until([&] { return gone.load(); });
    if (!ended) {
      // Unblock the stuck open so the test can end: a writer opens and leaves.
      int unblock = ::open(fifo.c_str(), O_WRONLY);
      if (unblock >= 0) ::close(unblock);
    }
    t.join();
    EXPECT_TRUE(ended);
    if (wfd >= 0) ::close(wfd);
  }
}

// A device without line feeds (/dev/zero): rows of 8 MiB each, byte for byte, and the reader's memory stays
// bounded.
TEST_F(FileStreamTest, DeviceWithoutLineFeedsGivesRowsOfTheLimit) {
  start("/dev/zero");
  constexpr size_t kRow = 8u << 20;
  auto& lines = out_.wait_lines(3, 30s);
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].line.size(), kRow) << i;
    EXPECT_EQ(lines[i].line.find_first_not_of('\0'), std::string::npos) << i;
  }
}

// A file of long lines behind a worker that takes nothing: the reader stops once the queue holds its bound of
// bytes, far fewer lines than the count alone would let in, and then every line arrives whole and in order.
TEST_F(FileStreamTest, LongLinesAreBoundedByTheirBytesAndNoneIsLost) {
  constexpr size_t kLine = 256u << 10, kLines = 320;  // 80 MiB of lines, above the queue's bound
  auto text_of = [&](size_t i) {
    std::string l = "line " + std::to_string(i) + " 错误 🚀 cafe\u0301 ";
    l.resize(kLine, static_cast<char>('a' + i % 26));
    return l;
  };
  {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < kLines; ++i) f << text_of(i) << '\n';
  }
  start();
  const kube_svc::WorkerSender tx = out_.sender();
  ASSERT_TRUE(wait_until([&] { return tx.sender_waiting(); })) << tx.len() << " lines queued";
  EXPECT_LE(tx.bytes(), kube_svc::kWorkerQueueBytes);
  EXPECT_LE(tx.len(), kube_svc::kWorkerQueueBytes / kLine);
  const auto& lines = out_.wait_lines(kLines, 30s);
  ASSERT_EQ(lines.size(), kLines);
  for (size_t i = 0; i < kLines; ++i) EXPECT_TRUE(lines[i].line == text_of(i)) << "line " << i;
}

// /dev/urandom: its invalid text is logged once, then with a count now and then, not once per line.
TEST_F(FileStreamTest, RepeatedBadTextIsLoggedWithACount) {
  LogCapture lc;
  start("/dev/urandom");
  out_.wait_lines(20000, 30s);
  ASSERT_GE(out_.lines().size(), 20000u);
  stop();
  ASSERT_TRUE(wait_until([&] {
    out_.poll();  // a reader waiting for room in the queue sees its stop once it has sent
    return !lc.matching("Closing file stream").empty();
  }));
  auto errs = lc.matching("Failed to read file: stream did not contain valid UTF-8");
  EXPECT_GE(errs.size(), 2u);
  EXPECT_LE(errs.size(), 12u);
  ASSERT_FALSE(errs.empty());
  EXPECT_NE(errs.back().find(" times"), std::string::npos) << errs.back();
}
