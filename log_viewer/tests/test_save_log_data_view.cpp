// Saving rows to a file: the line format as a table, an empty tab, rows that arrive while a save runs, a folder
// that cannot take the file, a full file system (each failure told in an error toast), "Clear log data" while a
// save waits for a slow file, and the real GTK dialog with its check boxes in a pod view under a virtual X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "config.h"
#include "log_view.h"
#include "platform/ui/icons.h"
#include "save_log_data_view.h"
#include "support/fake_api_process.h"
#include "support/fake_api_server.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using components::log_data_table::ColumnDef;
using save_log_data_view::ExportFlags;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test_support::eventually;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { failure_toasts(); }  // what an earlier test left is not this test's

  // The texts of the error toasts for the saves that failed since the last look; every one is an error toast.
  std::vector<std::string> failure_toasts() {
    toasts::Toasts shown;
    save_log_data_view::show_failures(shown);
    std::vector<std::string> texts;
    for (const toasts::Toast& t : shown.items()) {
      EXPECT_EQ(t.kind, toasts::Kind::Error) << t.text;
      texts.push_back(t.text);
    }
    return texts;
  }
  // Waits for the toasts of a failed save (the save thread adds them as it ends) and returns them.
  std::vector<std::string> wait_for_failure_toasts() {
    std::vector<std::string> texts;
    eventually([&] {
      texts = failure_toasts();
      return !texts.empty();
    });
    return texts;
  }
  static std::vector<std::string> failure(const std::string& path, const std::string& reason) {
    return {"Error: Failed to save to file " + path + ": " + reason};
  }

  // A record made from a raw line as the worker makes it, by default from a pod's container as in a pod tab.
  log_processor::Row row(const std::string& line, const std::string& pod = "api-1",
                         const std::string& container = "web") {
    return log_processor::process_raw_log_data(line, pod, container, last_ts_, svc_);
  }
  // `n` rows "line <i> xxx…" with `pad` x's, without time; `expected` gets them as saved.
  log_processor::SharedRows numbered_lines(int n, size_t pad, std::string& expected) {
    auto rows = log_processor::make_rows();
    for (int i = 0; i < n; ++i) {
      const std::string text = "line " + std::to_string(i) + " " + std::string(pad, 'x');
      rows->write()->push_back(row(text));
      expected += text + "\n";
    }
    return rows;
  }
  // A new FIFO at `path` and its read end, opened before a save opens it (a FIFO nobody reads is refused); reads
  // from it block until data comes.
  int fifo_read_end(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    return fd;
  }
  log_processor::SharedRows store(std::initializer_list<log_processor::Row> rows) {
    auto s = log_processor::make_rows();
    for (const auto& r : rows) s->write()->push_back(r);
    return s;
  }
  // Saves through the click with a dialog that answers `path`, and waits for the save thread's last line.
  void save(const log_processor::SharedRows& rows, const std::string& path, ExportFlags flags = {}) {
    const size_t before = log_.matching(save_log_data_view::kTarget).size();
    save_log_data_view::save_log_data(rows, flags, [&](ExportFlags&) { return std::optional<std::string>(path); });
    if (!rows) return;
    ASSERT_TRUE(eventually([&] {
      const auto lines = log_.matching(save_log_data_view::kTarget);
      if (lines.size() <= before) return false;
      const std::string& last = lines.back();
      return last.find("Done saving to file") != std::string::npos || last.find("stopped") != std::string::npos ||
             last.find("Failed to write file") != std::string::npos;
    }));
  }

  test_support::LogCapture log_;
  std::optional<int64_t> last_ts_;
  log_processor::SharedSearchSvc svc_ = kube_svc::SearchSvc::make({}, kube_svc::worker_channel().first);
  std::string dir_ = test_support::temp_dir("quillet-save");
};

TEST_F(SaveTest, LinesCarryThePiecesTheFlagsAskFor) {
  const ExportFlags none{}, ts{true, false, false}, pod{false, true, false}, all{true, true, true};
  struct Case {
    const char* line;
    const char* pod;
    const char* container;
    ExportFlags flags;
    const char* saved;
  } cases[] = {
      {"2024-05-01T08:09:10.123456789Z hello", "api-1", "web", ts, "2024-05-01 08:09:10.123456789 UTC    hello\n"},
      {"2024-05-01T08:09:10.123000000Z hello", "api-1", "web", ts, "2024-05-01 08:09:10.123 UTC    hello\n"},
      {"2024-05-01T08:09:10.123456000Z hello", "api-1", "web", ts, "2024-05-01 08:09:10.123456 UTC    hello\n"},
      {"2024-05-01T08:09:10.000001000Z hello", "api-1", "web", ts, "2024-05-01 08:09:10.000001 UTC    hello\n"},
      {"2024-05-01T08:09:10.000000001Z hello", "api-1", "web", ts, "2024-05-01 08:09:10.000000001 UTC    hello\n"},
      {"2024-05-01T08:09:10.000000000Z hello", "api-1", "web", ts, "2024-05-01 08:09:10 UTC    hello\n"},
      {"1999-12-31T23:59:59.500000000Z party", "api-1", "web", ts, "1999-12-31 23:59:59.500 UTC    party\n"},
      {"no timestamp here", "", "", ts, "no timestamp here\n"},
      {"no timestamp here", "", "", pod, "    no timestamp here\n"},
      {"2024-05-01T08:09:10.000000000Z hello", "api-1", "web", all, "2024-05-01 08:09:10 UTC    api-1    web    hello\n"},
      {"2024-05-01T08:09:10.000000000Z hello", "api-1", "web", none, "hello\n"},
      {"2024-05-01T08:09:10.000000000Z ", "api-1", "", all, "2024-05-01 08:09:10 UTC    api-1        \n"},
      {"", "", "", none, "\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = dir_ + "/case" + std::to_string(i++) + ".log";
    save(store({row(c.line, c.pod, c.container)}), path, c.flags);
    EXPECT_EQ(read_file(path), c.saved) << c.line;
  }
  // Rows in the order of the store, one line each.
  const std::string path = dir_ + "/many.log";
  save(store({row("2024-05-01T08:00:00.000000000Z a"), row("b"), row("2024-05-01T08:00:01.000000000Z c")}), path);
  EXPECT_EQ(read_file(path), "a\nb\nc\n");
  EXPECT_EQ(log_.matching("Saving 3 lines to file " + path).size(), 1u);
  EXPECT_EQ(log_.matching("Done saving to file").size(), std::size(cases) + 1);
  EXPECT_TRUE(failure_toasts().empty()) << "a save that worked is told as failed";
}

TEST_F(SaveTest, AnEmptyTabOrAViewWithoutStreamGivesAnEmptyFile) {
  for (bool with_stream : {true, false}) {
    const std::string path = dir_ + (with_stream ? "/empty.log" : "/nostream.log");
    { std::ofstream(path) << "old content that must go\n"; }
    save(with_stream ? store({}) : nullptr, path);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  EXPECT_EQ(log_.matching("Saving 0 lines to file").size(), 1u);  // the view without stream starts no save
}

TEST_F(SaveTest, RowsThatArriveWhileTheSaveRunsAreNotWrittenAndPushNoneOut) {
  auto rows = log_processor::make_rows();
  std::string expected;
  {
    auto w = rows->write();
    for (int i = 0; i < 20000; ++i) {
      const std::string text = "row " + std::to_string(i);
      char ts[64];
      std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02d.000000000Z ", i / 600 % 60, i / 10 % 60);
      w->push_back(row(ts + text));
      expected += text + "\n";
    }
  }
  // As soon as the save has counted, new rows arrive that sort before every row.
  std::thread arrivals([&] {
    ASSERT_TRUE(eventually([&] { return !log_.matching("Saving 20000 lines").empty(); }));
    for (int i = 0; i < 10; ++i) rows->write()->insert(0, row("2024-05-01T09:00:00.000000000Z early " + std::to_string(i)));
  });
  const std::string path = dir_ + "/concurrent.log";
  save(rows, path);
  arrivals.join();
  EXPECT_EQ(rows->read()->size(), 20010u);
  const std::string saved = read_file(path);
  EXPECT_EQ(saved.size(), expected.size());
  EXPECT_TRUE(saved == expected) << "the file is not the 20000 rows counted";
}

TEST_F(SaveTest, AFileThatCannotBeCreatedIsLoggedAndNothingSaved) {
  { std::ofstream(dir_ + "/plain") << "x"; }
  const std::string readonly = dir_ + "/readonly";
  fs::create_directory(readonly);
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_ + "/missing/out.log", "No such file or directory"},
      {dir_ + "/plain/\xE6\x97\xA5\xE5\xBF\x97 \xF0\x9F\x93\x9C e\xCC\x81.log", "Not a directory"},
      {readonly + "/out.log", "Permission denied"},
  };
  const bool root = geteuid() == 0;  // root writes into a read-only folder; the other cases still hold
  for (const Case& c : cases) {
    if (root && c.path.starts_with(readonly)) continue;
    log_.clear();
    save_log_data_view::save_log_data(store({row("a")}), {},
                                      [&](ExportFlags&) { return std::optional<std::string>(c.path); });
    EXPECT_EQ(log_.matching(std::string("Failed to write file: ") + c.reason).size(), 1u) << c.path;
    EXPECT_EQ(failure_toasts(), failure(c.path, c.reason));
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_TRUE(log_.matching("Saving").empty());
  }

  // A FIFO that nothing reads is refused at once instead of holding the window in its open.
  log_.clear();
  const std::string fifo = dir_ + "/unread.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> returned{false};
  std::thread click([&] {
    save_log_data_view::save_log_data(store({row("a")}), {},
                                      [&](ExportFlags&) { return std::optional<std::string>(fifo); });
    returned = true;
  });
  const bool refused = eventually([&] { return returned.load(); });
  if (!refused) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // let the blocked open through
  click.join();
  EXPECT_TRUE(refused) << "the click blocked on the FIFO";
  EXPECT_EQ(log_.matching("Failed to write file: No such device or address").size(), 1u);
  EXPECT_EQ(failure_toasts(), failure(fifo, "No such device or address"));
  EXPECT_TRUE(log_.matching("Saving").empty());
}

// The program's end waits for a save still writing (here into a FIFO that the test drains only once the wait has
// begun), and gives up on one that stopped making progress (a FIFO nobody reads), so that closing neither cuts a
// file short nor hangs on a file system that stopped taking data.
TEST_F(SaveTest, TheProgramsEndWaitsForARunningSaveAndGivesUpOnAStalledOne) {
  std::string expected;
  const log_processor::SharedRows rows = numbered_lines(50000, 70, expected);
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "stalled" : "running");
    const std::string path = dir_ + (stalls ? "/stalled.fifo" : "/running.fifo");
    std::atomic<bool> drain{false};
    std::atomic<size_t> read_bytes{0}, pipe_size{0};
    constexpr size_t kReadBlock = 65536;  // the reader's buffer: what it can hold before counting it
    std::string received;
    const int fd = fifo_read_end(path);  // the reader drains it only when the test lets it
    ASSERT_FALSE(HasFailure());
    pipe_size = static_cast<size_t>(::fcntl(fd, F_GETPIPE_SZ));
    std::thread reader([&] {
      ASSERT_TRUE(eventually([&] { return drain.load(); }));
      char buf[kReadBlock];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        received.append(buf, static_cast<size_t>(n));
        read_bytes += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    save_log_data_view::save_log_data(rows, {}, [&](ExportFlags&) { return std::optional<std::string>(path); });
    if (!stalls) {
      drain = true;
      EXPECT_TRUE(save_log_data_view::wait_for_saves());
      // Only the pipe's buffer, and one block the reader has taken but not counted yet, can still be on their
      // way to the reader when the wait ends.
      EXPECT_GE(read_bytes.load() + pipe_size.load() + kReadBlock, expected.size());
    } else {
      EXPECT_FALSE(save_log_data_view::wait_for_saves(300ms));
      EXPECT_EQ(log_.matching("Closing with 1 save(s) unfinished").size(), 1u);
      EXPECT_LT(read_bytes.load(), expected.size());
      drain = true;  // the reader takes the rest; the save then ends and the next wait has nothing to wait for
      EXPECT_TRUE(save_log_data_view::wait_for_saves());
    }
    reader.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
  }
  // Once per case, and once more when the stalled save is still draining at the last wait.
  EXPECT_GE(log_.matching("Waiting for 1 save(s) to finish").size(), 2u);
  EXPECT_EQ(log_.matching("Done saving to file").size(), 2u);
  EXPECT_TRUE(save_log_data_view::wait_for_saves(1ms)) << "no save left running";
}

// A FIFO whose reader goes away mid-save stops the save with the system's reason; the program goes on.
TEST_F(SaveTest, AReaderThatGoesAwayMidSaveStopsItWithoutEndingTheProgram) {
  std::string expected;
  const log_processor::SharedRows rows = numbered_lines(50000, 70, expected);
  const std::string path = dir_ + "/read-once.fifo";
  const int fd = fifo_read_end(path);
  ASSERT_FALSE(HasFailure());
  std::string received(4096, '\0');
  std::thread reader([&] {
    // A FIFO that no writer has opened reads as ended; the save's first line comes after its open.
    ASSERT_TRUE(eventually([&] { return !log_.matching("Saving 50000 lines").empty(); }));
    received.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fd, received.data(), received.size()))));
    ::close(fd);
  });
  save(rows, path);
  reader.join();
  EXPECT_EQ(log_.matching("Failed to write data: Broken pipe").size(), 1u);
  EXPECT_EQ(log_.matching("stopped").size(), 1u);
  EXPECT_EQ(wait_for_failure_toasts(), failure(path, "Broken pipe"));
  EXPECT_TRUE(log_.matching("Done saving to file").empty());
  EXPECT_EQ(expected.compare(0, received.size(), received), 0);
  EXPECT_TRUE(save_log_data_view::wait_for_saves(10s));
}

// "Clear log data" while a save writes into a FIFO whose reader takes 4 KiB every 10 s: the clear and the frames
// after it do not wait for the file, the worker goes on inserting, the file still gets every row counted (from
// records the clear dropped), and their memory is returned once the save has ended.
TEST_F(SaveTest, ClearingWhileASaveWaitsForASlowFileKeepsTheWindowDrawing) {
  test_support::ScopedEnv kubeconfig("KUBECONFIG", "/nonexistent/quillet-test-kubeconfig");
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2)));
  const size_t mapped_before = log_processor::RowArena::mapped_bytes();
  auto [tx, rx] = log_view::log_view_channel();
  log_view::LogView view(ctx, log_view::LogType::K8s, tx);
  view.start_stream(ctx.kube_svc->runtime(), {},
                    [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, true);
  test_support::HeadlessUi ui;
  auto body = [&] { test_support::in_host_window(1400, 700, [&] { view.show(ctx); }); };
  auto row_count = [&] { return log_view::LogView::get_row_count(view.stream); };
  kube_svc::WorkerSender sender = kube_svc::worker_sender(view.stream->search_svc);
  auto send = [&](const std::string& line) {
    ASSERT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{line, "api-1", "web"}));
  };
  constexpr int kRows = 20000;
  std::string expected;
  for (int i = 0; i < kRows; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02d.%09dZ ", i / 600 % 60, i / 10 % 60, i);
    const std::string text = "row " + std::to_string(i) + " 東京 订单 🚚 e\u0301 " + std::string(120, 'x');
    send(ts + text);
    expected += text + "\n";
  }
  ASSERT_TRUE(ui.frames_until(body, [&] { return row_count() == kRows; }, 60s));
  const size_t mapped_full = log_processor::RowArena::mapped_bytes();
  ASSERT_GT(mapped_full, mapped_before + 3 * log_processor::kChunkAlign);

  const std::string path = dir_ + "/slow.fifo";
  const int fd = fifo_read_end(path);
  ASSERT_FALSE(HasFailure());
  std::mutex m;
  std::condition_variable drain_now;
  bool drain = false;
  auto let_drain = [&] {
    {
      std::lock_guard l(m);
      drain = true;
    }
    drain_now.notify_all();
  };
  std::string received;
  std::thread reader([&] {
    // A FIFO that no writer has opened reads as ended; the save's first line comes after its open.
    const bool opened = eventually([&] { return !log_.matching("Saving").empty(); });
    char buf[65536];
    while (opened) {
      std::unique_lock l(m);
      const bool fast = drain;
      l.unlock();
      const ssize_t n = ::read(fd, buf, fast ? sizeof buf : 4096);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      l.lock();
      drain_now.wait_for(l, 10s, [&] { return drain; });
    }
    ::close(fd);
  });
  view.save_dialog = [&](ExportFlags&) { return std::optional<std::string>(path); };
  view.toolbar.save_log_data = true;
  ui.frame(body);
  ASSERT_TRUE(eventually([&] { return !log_.matching("Saving 20000 lines to file " + path).empty(); }));

  // Should a frame wait for the save, the reader is let through after a while, so that the test ends.
  std::atomic<bool> drawn_on{false};
  bool rescued = false;
  std::thread watchdog([&] {
    if (!eventually([&] { return drawn_on.load(); }, 20s)) {
      rescued = true;
      let_drain();
    }
  });
  // Clicked as a user does: pressed in one frame, released (and cleared) in another.
  ImGuiWindow* host = ImGui::FindWindowByName("host");
  ASSERT_NE(host, nullptr);
  const float y = host->Pos.y + ImGui::GetStyle().WindowPadding.y + 2 + ImGui::GetFrameHeight() / 2;
  const ImGuiID broom = test_support::item_id(host, (std::string(icons::broom) + "##clear_log").c_str());
  const std::optional<ImVec2> at = test_support::sweep_to(ui, body, broom, ImVec2(1, y), ImVec2(1399, y), 350);
  EXPECT_TRUE(at) << "no \"Clear log data\" button";
  if (at) test_support::click(ui, body, *at);
  EXPECT_EQ(row_count(), 0u);
  // Frames go on, and the worker inserts new rows, while the save still waits for its reader.
  for (int i = 0; i < 5; ++i) ui.frame(body);
  for (int i = 0; i < 10; ++i) send("2024-05-01T11:00:00.000000000Z after the clear " + std::to_string(i));
  EXPECT_TRUE(ui.frames_until(body, [&] { return row_count() == 10; }, 30s));
  drawn_on = true;
  watchdog.join();
  EXPECT_FALSE(rescued) << "the window stopped until the save had written its file";
  EXPECT_TRUE(log_.matching("Done saving to file").empty()) << "the save ended before the clear: nothing was shown";

  let_drain();
  reader.join();
  EXPECT_TRUE(eventually([&] { return !log_.matching("Done saving to file").empty(); }));
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the file is not the rows counted before the clear";
  // The cleared rows' chunks go once the save has let go of them; the worker keeps the chunk it fills.
  EXPECT_TRUE(eventually([&] {
    return log_processor::RowArena::mapped_bytes() <= mapped_before + 2 * log_processor::kChunkAlign;
  })) << log_processor::RowArena::mapped_bytes() - mapped_before << " bytes still mapped";
}

// A tmpfs of 64 KiB mounted for the test where the system allows it; else /dev/full, which fails every write.
struct FullDisk {
  explicit FullDisk(const std::string& dir) : mount_point(dir + "/small") {
    fs::create_directory(mount_point);
    mounted = ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullDisk() {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  std::string path() const { return mounted ? mount_point + "/out.log" : "/dev/full"; }
  std::string mount_point;
  bool mounted = false;
};

TEST_F(SaveTest, AFullDiskIsLoggedAndTheSaveIsNotReportedDone) {
  FullDisk disk(dir_);
  std::string expected;
  const log_processor::SharedRows rows = numbered_lines(5000, 60, expected);
  save(rows, disk.path());
  EXPECT_EQ(log_.matching("Failed to write data: No space left on device").size(), 1u);
  EXPECT_TRUE(log_.matching("Done saving to file").empty());
  EXPECT_EQ(log_.matching("stopped").size(), 1u);
  EXPECT_EQ(wait_for_failure_toasts(), failure(disk.path(), "No space left on device"));
  if (disk.mounted) {
    // What reached the file is the start of the rows, without holes.
    const std::string saved = read_file(disk.path());
    EXPECT_GT(saved.size(), 0u);
    EXPECT_LT(saved.size(), expected.size());
    EXPECT_EQ(expected.compare(0, saved.size(), saved), 0);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The real save dialog: a pod tab loaded from the fake API server, the GTK dialog answered with xdotool on a
// virtual X server that the test starts.

// An Xvfb on a display of its own choosing; DISPLAY points at it for the scope.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    env_.emplace("DISPLAY", (":" + number).c_str());
  }
  ~VirtualDisplay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  std::optional<test_support::ScopedEnv> env_;
};

// The visible windows of this process (the dialog's), one id per line.
std::string dialog_windows() {
  const auto r =
      test_support::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())}, {}, 10s);
  return r.exit_code == 0 ? r.out : std::string();
}

// Ends every dialog of this process with "Cancel" from inside GTK's own loop, which the modal dialog runs on
// the test's thread: a dialog that did not take the answer must not hold the test.
void cancel_dialogs() {
  g_idle_add(
      +[](gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Runs `read` on every file chooser of this process inside GTK's own loop, which the modal dialog runs on the
// test's thread, and returns what it collected. Nothing when no loop answered.
template <class T>
std::optional<T> from_file_choosers(void (*read)(GtkFileChooser*, T&)) {
  struct Ask {
    void (*read)(GtkFileChooser*, T&);
    std::promise<T> answer;
  };
  auto ask = std::make_shared<Ask>(Ask{read, {}});
  std::future<T> result = ask->answer.get_future();
  g_idle_add(
      +[](gpointer data) -> gboolean {
        const std::unique_ptr<std::shared_ptr<Ask>> ask(static_cast<std::shared_ptr<Ask>*>(data));
        T found{};
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER(w->data)) (*ask)->read(GTK_FILE_CHOOSER(w->data), found);
        g_list_free(windows);
        (*ask)->answer.set_value(std::move(found));
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Ask>(ask));
  if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The check boxes of this process's save dialog, each its label (with the "_" of its Alt key) and state.
using CheckBoxes = std::vector<std::pair<std::string, bool>>;
std::optional<CheckBoxes> dialog_check_boxes() {
  return from_file_choosers<CheckBoxes>(+[](GtkFileChooser* chooser, CheckBoxes& found) {
    GtkWidget* extra = gtk_file_chooser_get_extra_widget(chooser);
    if (!extra || !GTK_IS_CONTAINER(extra)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(extra));
    for (GList* c = children; c; c = c->next)
      if (GTK_IS_TOGGLE_BUTTON(c->data))
        found.emplace_back(gtk_button_get_label(GTK_BUTTON(c->data)),
                           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->data)));
    g_list_free(children);
  });
}

// The text of the save dialog's name field.
std::optional<std::string> dialog_name() {
  return from_file_choosers<std::string>(+[](GtkFileChooser* chooser, std::string& name) {
    if (gchar* n = gtk_file_chooser_get_current_name(chooser)) {
      name = n;
      g_free(n);
    }
  });
}

std::string without_mnemonic(std::string label) {
  std::erase(label, '_');
  return label;
}

// What the user does in the save dialog: the check boxes to set (by their text) with their Alt keys, the text
// typed over the focused name field (none when empty), the key that ends it.
struct DialogAnswer {
  std::string text;
  const char* key = "Return";
  std::map<std::string, bool> ticks;
};

// Waits for this process's dialog and answers it, again from the start until the dialog has gone (on a loaded
// machine keys sent before the dialog is ready are lost, and the name field's completion can take the first
// Return): each attempt first looks at the check boxes and presses the Alt key of those not yet as asked. A
// dialog that has gone took an earlier attempt's answer, however late; one that still shows after its key is
// given ample time before it is answered again, since the save dialog looks up the chosen file before it
// closes and keys typed meanwhile would change the name it then reads. An unanswered dialog is cancelled and
// the answer fails. Returns the check boxes as the dialog first showed them.
CheckBoxes answer_dialog(const DialogAnswer& a) {
  std::string win;
  std::optional<CheckBoxes> first;
  std::string last_name = "(never read)";
  bool closed = eventually([&] { return !(win = dialog_windows()).empty(); }, 60s);
  if (closed) {
    win = win.substr(0, win.find('\n'));
    closed = eventually(
        [&] {
          if (dialog_windows().empty()) return true;
          (void)test_support::run_command({"xdotool", "windowfocus", "--sync", win});
          if (std::optional<CheckBoxes> boxes = dialog_check_boxes()) {
            if (!first) first = boxes;
            bool toggled = false;
            for (const auto& [label, ticked] : *boxes) {
              const auto want = a.ticks.find(without_mnemonic(label));
              const size_t mark = label.find('_');
              if (want == a.ticks.end() || want->second == ticked || mark + 1 >= label.size()) continue;
              const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(label[mark + 1])));
              (void)test_support::run_command({"xdotool", "key", std::string("alt+") + letter});
              toggled = true;
            }
            // A toggled box takes the keyboard focus; Alt+N ("Name:") gives it back to the name field.
            if (toggled) (void)test_support::run_command({"xdotool", "key", "alt+n"});
          }
          if (!a.text.empty()) {
            (void)test_support::run_command({"xdotool", "key", "ctrl+a"});
            (void)test_support::run_command({"xdotool", "type", "--delay", "5", a.text});
            // The name field's completion can take typed characters on a loaded machine: the answer is given
            // only once the field holds exactly the path, else it is typed again.
            const std::optional<std::string> name = dialog_name();
            if (!name) return false;  // gone meanwhile, which the next attempt sees first
            last_name = *name;
            if (*name != a.text) return false;
          }
          (void)test_support::run_command({"xdotool", "key", a.key});
          return eventually([] { return dialog_windows().empty(); }, 20s);
        },
        150s);
  }
  if (!closed) cancel_dialogs();
  EXPECT_TRUE(closed) << (win.empty() ? "no save dialog appeared"
                                      : "the dialog did not take the answer; its name field last held \"" +
                                            last_name + "\"");
  return first.value_or(CheckBoxes{});
}

TEST(SaveDialog, APodTabSavedThroughTheRealDialogHoldsItsRowsLineByLine) {
  VirtualDisplay display;
  test_support::ScopedEnv gsettings("GSETTINGS_BACKEND", "memory");  // no desktop settings daemon here
  const std::string dir = test_support::temp_dir("quillet-save-dialog");
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2024-05-02T10:%02d:%02d.%09dZ", i / 60, i % 60, i * 1000);
    lines.push_back({{"ts", ts}, {"text", (i % 7 == 0 ? "ERROR failed request " : "INFO ok ") + std::to_string(i)}});
  }
  test_support::FakeApiServer server(nlohmann::json{{"auth", {{"tokens", {"t0ken"}}}},
                                                    {"namespaces", {"prod"}},
                                                    {"pods", {test_support::FakeApiServer::pod("prod", "api-1", {"web"})}},
                                                    {"logs", {{"prod/api-1/web", lines}}}});
  YAML::Node user;
  user["token"] = "t0ken";
  const std::string kubeconfig = test_support::KubeconfigFactory()
                                     .test_cluster("c", server.url())
                                     .user("u", user)
                                     .context("ctx", "c", "u")
                                     .write(dir + "/config");
  test_support::ScopedEnv env("KUBECONFIG", kubeconfig.c_str());

  test_support::HeadlessUi ui;
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2)));
  auto [tx, rx] = log_view::log_view_channel();
  log_view::LogView view(ctx, log_view::LogType::K8s, tx);
  pod_list_view::LoadPodsData data{{kube_svc::PodData{std::nullopt, "api-1", "prod", true, {"web"}, {}}}, 1800000000,
                                   "ctx", false};
  view.load_k8s_logs(ctx.kube_svc->runtime(), data, ctx.config->saved_searches);
  auto draw = [&] { test_support::in_host_window(1000, 600, [&] { view.show(ctx); }); };
  auto frame = [&] { ui.frame(draw); };
  ASSERT_TRUE(ui.frames_until(draw, [&] { return log_view::LogView::get_row_count(view.stream) == 300; }, 60s));

  // Cancelled: no file.
  {
    std::thread answer([] { answer_dialog({"", "Escape", {}}); });
    view.toolbar.save_log_data = true;
    frame();  // the dialog runs inside this frame
    answer.join();
    ASSERT_FALSE(HasFailure());
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.path().filename() != "config";
    EXPECT_EQ(files, 0u) << "a cancelled dialog created a file";
  }
  // Answered with a path: the rows, one line each, with the pieces of the check boxes as left at "Save". They
  // start as the table shows the columns.
  struct Case {
    const char* name;
    bool timestamp_shown, pod_shown, container_shown;
    std::map<std::string, bool> ticks;  // what the user changes
    ExportFlags saved;
  } cases[] = {
      {"all shown", true, true, true, {}, {true, true, true}},
      {"none shown", false, false, false, {}, {false, false, false}},
      {"timestamp unticked, container ticked", true, false, false, {{"Timestamp", false}, {"Container", true}},
       {false, false, true}},
      {"timestamp ticked beside the pod", false, true, false, {{"Timestamp", true}}, {true, true, false}},
      {"pod and container unticked", false, true, true, {{"Pod", false}, {"Container", false}}, {false, false, false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ColumnDef& col : view.table_columns) {
      if (col.name == "Timestamp") col.visible = c.timestamp_shown;
      if (col.name == "Pod") col.visible = c.pod_shown;
      if (col.name == "Container") col.visible = c.container_shown;
    }
    test_support::LogCapture log;
    const std::string path = dir + "/tab" + std::to_string(n++) + ".log";
    CheckBoxes shown;
    std::thread answer([&] { shown = answer_dialog({path, "Return", c.ticks}); });
    view.toolbar.save_log_data = true;
    frame();
    answer.join();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(shown, (CheckBoxes{{"_Timestamp", c.timestamp_shown}, {"_Pod", c.pod_shown},
                                 {"C_ontainer", c.container_shown}}));
    ASSERT_TRUE(eventually([&] { return !log.matching("Done saving to file").empty(); })) << [&] {
      // What the program logged and what the folder holds tell a lost answer from a save that went elsewhere.
      std::string seen;
      for (const std::string& l : log.lines()) seen += l;
      for (const auto& e : fs::directory_iterator(dir)) seen += "file: " + e.path().string() + "\n";
      return seen;
    }();
    EXPECT_EQ(log.matching("Saving 300 lines to file " + path).size(), 1u);
    std::ifstream in(path);
    std::string got;
    const auto rows = view.stream->rows->read();
    for (size_t i = 0; i < rows->size(); ++i) {
      ASSERT_TRUE(std::getline(in, got)) << "line " << i << " missing";
      const log_processor::LogData& r = *(*rows)[i];
      EXPECT_EQ(got, (c.saved.timestamp ? save_log_data_view::format_timestamp(*r.timestamp()) + "    " : "") +
                         (c.saved.pod ? "api-1    " : "") + (c.saved.container ? "web    " : "") +
                         std::string(r.content()));
    }
    EXPECT_FALSE(std::getline(in, got)) << "extra line " << got;
  }
  frame();  // the window goes on drawing after the dialog
}

}  // namespace
