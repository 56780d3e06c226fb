/*
 * Formats crash facts into report text and file names, and limits how many reports the crash
 * folder holds. A report's name begins with its UTC time in fixed-width digits, and pruning
 * depends on that: sorting names as text sorts reports by age. keep_crash_reports leaves the new
 * report's name in a marker file, which announce_last_crash consumes at the next start. Those two
 * functions touch the disk; the others work on their arguments alone.
 */
#include "platform/crash_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/read_file.h"

namespace mervo::platform {
namespace {

struct Named {
  int number;
  const char* name;
};

constexpr std::array kSignals{
    Named{4, "SIGILL"},   Named{5, "SIGTRAP"},  Named{6, "SIGABRT"},
    Named{7, "SIGBUS"},   Named{8, "SIGFPE"},   Named{9, "SIGKILL"},
    Named{11, "SIGSEGV"}, Named{15, "SIGTERM"}, Named{31, "SIGSYS"},
};

// The codes of si_code that say who sent a signal (any signal), and those of
// the faults.
constexpr std::array kSenderCodes{
    Named{0, "SI_USER"},
    Named{-1, "SI_QUEUE"},
    Named{-6, "SI_TKILL"},
    Named{128, "SI_KERNEL"},
};
// Fault codes overlap between signals: 1 is SEGV_MAPERR for signal 11 but BUS_ADRALN for signal 7,
// so each of these signals needs its own table.
constexpr std::array kSegvCodes{Named{1, "SEGV_MAPERR"}, Named{2, "SEGV_ACCERR"},
                                Named{3, "SEGV_BNDERR"}, Named{4, "SEGV_PKUERR"}};
constexpr std::array kBusCodes{Named{1, "BUS_ADRALN"}, Named{2, "BUS_ADRERR"},
                               Named{3, "BUS_OBJERR"}};
constexpr std::array kFpeCodes{
    Named{1, "FPE_INTDIV"}, Named{2, "FPE_INTOVF"}, Named{3, "FPE_FLTDIV"}, Named{4, "FPE_FLTOVF"},
    Named{5, "FPE_FLTUND"}, Named{6, "FPE_FLTRES"}, Named{7, "FPE_FLTINV"}, Named{8, "FPE_FLTSUB"}};
constexpr std::array kIllCodes{
    Named{1, "ILL_ILLOPC"}, Named{2, "ILL_ILLOPN"}, Named{3, "ILL_ILLADR"}, Named{4, "ILL_ILLTRP"},
    Named{5, "ILL_PRVOPC"}, Named{6, "ILL_PRVREG"}, Named{7, "ILL_COPROC"}, Named{8, "ILL_BADSTK"}};

template <size_t N>
const char* find_name(const std::array<Named, N>& table, int number) {
  for (const auto& entry : table)
    if (entry.number == number) return entry.name;
  return nullptr;
}

// Sender codes are tried first because they mean the same for any signal and share no number with
// the fault tables: signal 11 with code 0 gives SI_USER, with code 2 SEGV_ACCERR. The result is
// null when no table knows the code.
const char* code_name(int signal, int code) {
  if (const char* sender = find_name(kSenderCodes, code)) return sender;
  switch (signal) {
    case 11:
      return find_name(kSegvCodes, code);
    case 7:
      return find_name(kBusCodes, code);
    case 8:
      return find_name(kFpeCodes, code);
    case 4:
      return find_name(kIllCodes, code);
    default:
      return nullptr;
  }
}

struct Utc {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

// The calendar time in UTC (thread-safe, unlike gmtime).
Utc utc_of(std::time_t time) {
  using namespace std::chrono;
  const sys_seconds at{seconds{time}};
  // floor rounds down before 1970 too, so the time of day is never negative: -1 second gives
  // 1969-12-31 and 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          static_cast<long>(clock.hours().count()),
          static_cast<long>(clock.minutes().count()),
          static_cast<long>(clock.seconds().count())};
}

// Both endings are four characters long, and crash_files_to_remove cuts the stem by dropping
// exactly four; an ending of another length would break its grouping.
bool is_report_file(std::string_view name) {
  return name.ends_with(".txt") || name.ends_with(".dmp");
}

}  // namespace

std::string crash_report_stem(std::time_t time, int64_t pid) {
  const Utc utc = utc_of(time);
  // Zero padding keeps text order equal to time order; within one second the process id, compared
  // as text, decides.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", utc.year, utc.month, utc.day, utc.hour,
                     utc.minute, utc.second, pid);
}

std::string describe_signal(int signal, int code) {
  const char* name = find_name(kSignals, signal);
  const char* meaning = code_name(signal, code);
  return fmt::format("{} ({}), code {}{}", name ? name : "signal", signal, code,
                     meaning ? fmt::format(" ({})", meaning) : std::string());
}

std::string last_lines(std::string_view text, size_t lines) {
  if (lines == 0) return "";
  size_t end = text.size();
  // A final newline ends the last line and starts no new one. With one line asked of "a\nb\n", the
  // scan starts behind the b, stops at the newline before it and returns "b\n", final newline
  // included.
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t start = end;
  size_t seen = 0;
  while (start > 0) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
    --start;
  }
  return std::string(text.substr(start));
}

std::string crash_report_text(const CrashFacts& facts) {
  const Utc utc = utc_of(facts.time);
  std::string out = "Mervo Studio crash report\n";
  out += fmt::format("Time: {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC\n", utc.year, utc.month,
                     utc.day, utc.hour, utc.minute, utc.second);
  out += fmt::format("Version: {}\n", facts.version);
  out += fmt::format("Process: {}\n", facts.pid);
  out += fmt::format("Cause: {}\n", facts.cause);
  out += fmt::format("Address: 0x{:x}\n", facts.address);
  out += fmt::format("Thread: {}\n", facts.thread);
  out += "\nStacks";
  if (!facts.stacks_error.empty()) out += fmt::format(" could not be read: {}", facts.stacks_error);
  out += '\n';
  // The crashed thread first.
  std::vector<const CrashThread*> order;
  // Two passes keep the given order within both groups, and the pointers avoid copying the stacks.
  for (const auto& thread : facts.threads)
    if (thread.crashed) order.push_back(&thread);
  for (const auto& thread : facts.threads)
    if (!thread.crashed) order.push_back(&thread);
  for (const CrashThread* thread : order) {
    out += fmt::format("\nThread {} \"{}\"{}:\n", thread->id, thread->name,
                       thread->crashed ? " (crashed)" : "");
    if (!thread->error.empty()) out += fmt::format("  (stack not read: {})\n", thread->error);
    for (size_t i = 0; i < thread->frames.size(); ++i) {
      const CrashFrame& frame = thread->frames[i];
      out += fmt::format("  #{:<2} 0x{:016x} {}", i, frame.address,
                         frame.function.empty() ? "??" : frame.function);
      if (!frame.file.empty()) out += fmt::format(" at {}:{}", frame.file, frame.line);
      if (!frame.module.empty()) out += fmt::format(" in {}", frame.module);
      out += '\n';
    }
  }
  out += fmt::format("\nLast lines of shell.log:\n{}", facts.log_tail);
  if (!facts.log_tail.empty() && facts.log_tail.back() != '\n') out += '\n';
  return out;
}

std::vector<std::string> crash_files_to_remove(const std::vector<std::string>& names, size_t keep) {
  std::set<std::string> stems;
  for (const auto& name : names)
    if (is_report_file(name)) stems.insert(name.substr(0, name.size() - 4));
  std::vector<std::string> removed;
  if (stems.size() <= keep) return removed;
  std::set<std::string> old_stems;
  // The return above keeps this from wrapping below zero. With 7 stems and keep 5, drop is 2: two
  // inserts take it to 0 and the third pass breaks, leaving the five newest.
  size_t drop = stems.size() - keep;
  for (const auto& stem : stems) {
    if (drop-- == 0) break;
    old_stems.insert(stem);
  }
  for (const auto& name : names)
    if (is_report_file(name) && old_stems.contains(name.substr(0, name.size() - 4)))
      removed.push_back(name);
  std::sort(removed.begin(), removed.end());
  return removed;
}

std::string last_crash_line(const std::filesystem::path& report) {
  return fmt::format("The last run crashed; its report is {}", report.string());
}

void announce_last_crash(const std::filesystem::path& app_data_dir) {
  const auto marker = app_data_dir / kCrashFolder / kLastCrashFile;
  auto named = read_whole_file(marker);
  if (!named) return;
  std::error_code ec;
  // The marker goes before its content is judged, so an unusable name is not read again at every
  // start.
  std::filesystem::remove(marker, ec);
  const auto report = app_data_dir / kCrashFolder / *named;
  // A name with a separator could point outside the crash folder, so it is dropped without a log
  // line, as is an empty one.
  if (named->empty() || named->find_first_of("/\\") != std::string::npos) return;
  log_line(last_crash_line(report));
}

void keep_crash_reports(const std::filesystem::path& crash_dir, const std::string& report_name) {
  std::error_code ec;
  std::vector<std::string> names;
  // All names are collected before anything is removed, so the loop does not delete from the
  // folder it is walking. The new report must already be on disk to count towards the limit.
  for (const auto& entry : std::filesystem::directory_iterator(crash_dir, ec))
    names.push_back(entry.path().filename().string());
  for (const auto& name : crash_files_to_remove(names, kMaxCrashReports))
    std::filesystem::remove(crash_dir / name, ec);
  // A failed write is ignored: the report itself stays, but the next start cannot name it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(report_name.data());
  (void)write_file_atomically(crash_dir / kLastCrashFile, std::span(bytes, report_name.size()));
}

}  // namespace mervo::platform
