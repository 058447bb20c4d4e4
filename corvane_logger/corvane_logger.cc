// The logger object: construction, the command language, the one-time initialization, console
// lines and the exported control functions.
#include "corvane_logger/corvane_logger.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>

#include "corvane_logger/api_call_scope.h"
#include "corvane_logger/logger_core.h"
#include "corvane_logger/symbol_tables.h"
#include "kavero_device/util/library_path.h"

const char* base_file_name = ".local.corvane_log";

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000;
}

namespace corvane_logger {

namespace {

constexpr char kSource[] = "corvane_logger/corvane_logger";
constexpr uint64_t kAllCategories = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDataCategories = 0x30000;
constexpr uint64_t kNullBackendCleared = 0x30005;

std::once_flag init_once;

void close_library(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

// A mask given as a decimal or 0x-prefixed number; false for anything else.
bool parse_mask(std::string_view text, uint64_t* mask) {
  if (text.empty()) return false;
  const std::string digits(text);
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (!hex && digits.find_first_not_of("0123456789") != std::string::npos) return false;
  if (hex && digits.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(digits.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *mask = value;
  return true;
}

// Whether the object of `first` comes before that of `second` in the process's load order.
bool loaded_before(void* first, void* second) {
  link_map* first_map = nullptr;
  link_map* second_map = nullptr;
  if (dlinfo(first, RTLD_DI_LINKMAP, &first_map) != 0 ||
      dlinfo(second, RTLD_DI_LINKMAP, &second_map) != 0) {
    return false;
  }
  for (const link_map* map = first_map; map != nullptr; map = map->l_next) {
    if (map == second_map) return true;
  }
  return false;
}

// Whether `address` lies in the logger's own object.
bool defined_by_logger(const void* address) {
  Dl_info found{};
  Dl_info own{};
  return address != nullptr && dladdr(address, &found) != 0 &&
         dladdr(logger_symbol(), &own) != 0 && found.dli_fbase == own.dli_fbase;
}

}  // namespace

const int enabled_slog_level = kSlogLevel;
std::atomic<bool> initialized{false};

std::ostringstream& get_ostr() {
  thread_local std::ostringstream stream = [] {
    std::ostringstream s;
    std::string buffer;
    buffer.reserve(4096);
    s.str(std::move(buffer));
    return s;
  }();
  return stream;
}

void emit_console_line(int level, const char* source_file, int source_line) {
  std::ostringstream& message = get_ostr();
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  const size_t length = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local);
  snprintf(stamp + length, sizeof(stamp) - length, "%06ld:", static_cast<long>(now.tv_usec));
  static const char* const kLevels[] = {"ERROR", "INFO", "TRACE"};
  std::string line = stamp;
  line += " corvane_logger ";
  line += kLevels[level < 0 ? 0 : (level > 2 ? 2 : level)];
  line += ". pid=";
  line += std::to_string(getpid());
  line += " at ";
  line += source_file;
  line += ':';
  line += std::to_string(source_line);
  line += ' ';
  line += message.str();
  std::clog << line << std::endl;
  message.str(std::string());
  message.clear();
}

const void* logger_symbol() { return reinterpret_cast<const void*>(&dlopen_or_die); }

std::string logger_library_path(const std::string& file_name) {
  return library_path::BesideObjectOf(logger_symbol(), file_name);
}

LibraryHandle dlopen_or_die(const char* path, int flags) {
  return open_or_die(path, flags, [](const char* name, int mode) { return dlopen(name, mode); });
}

LibraryHandle open_or_die(const char* path, int flags, void* (*open)(const char*, int)) {
  void* handle = open(path, flags);
  if (handle == nullptr) {
    const char* error = dlerror();
    CORVANE_SLOG(kError, kSource,
                 "CHECK_NULL error (" << (error != nullptr ? error : "") << ") when loading "
                                      << path);
    std::terminate();
  }
  return LibraryHandle(handle, close_library);
}

CorvaneLogger logger;

CorvaneLogger::CorvaneLogger()
    : self_handle(nullptr, close_library), runtime_handle(nullptr, close_library) {
  set_file_names(base_file_name);
  build_commands();
  set_cat_mask(kAllCategories);
  if (const char* commands = getenv("KVR_CORVANE_LOGGER_COMMANDS")) {
    std::string_view list(commands);
    while (true) {
      const size_t colon = list.find(':');
      command(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
}

CorvaneLogger::~CorvaneLogger() {
  // The array is ended at exit so that a finished trace loads as JSON, and the files are closed
  // at once: a record of a thread still running cannot follow the closing bracket.
  std::lock_guard<std::mutex> lock(file_mutex);
  close_files();
}

void CorvaneLogger::set_file_names(const std::string& base) {
  json_file_name = base + ".json";
  data_file_name = base + ".data";
}

uint64_t CorvaneLogger::set_cat_mask(uint64_t mask) {
  CORVANE_SLOG(kInfo, kSource, "set category mask to " << mask << ' ');
  return cat_mask.exchange(mask);
}

void CorvaneLogger::disable() {
  set_cat_mask(0);
  std::lock_guard<std::mutex> lock(file_mutex);
  close_files();
}

void CorvaneLogger::command(std::string_view text) {
  const size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  const std::string_view argument =
      equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
  for (const CommandDefinition& definition : command_definitions) {
    if (definition.name == name) {
      definition.handler(argument);
      CORVANE_SLOG(kInfo, kSource, "Done command: " << name << ' ' << argument);
      return;
    }
  }
  CORVANE_SLOG(kError, kSource, "Unknown command " << name << '.');
}

void CorvaneLogger::initialize(bool disabled) {
  std::call_once(init_once, [this, disabled] {
    initialize_internal(disabled);
    initialized.store(true, std::memory_order_release);
  });
}

void CorvaneLogger::initialize_internal(bool disabled) {
  CORVANE_SLOG(kInfo, kSource, "initialize");
  pthread_atfork(&CorvaneLogger::before_fork, &CorvaneLogger::after_fork_in_parent,
                 &CorvaneLogger::after_fork_in_child);
  // The process's calls reach the logger's exports when the logger was loaded before the
  // runtime and is the first global definition of the API (the preload), or when the runtime is
  // not loaded yet, so that whoever loads it later binds to the logger made global below. A
  // runtime loaded before (by the plug-in) has its callers bound past the logger.
  void* const runtime_loaded = dlopen("libCorvane.so", RTLD_LAZY | RTLD_NOLOAD);
  const bool first_global_definition = defined_by_logger(dlsym(RTLD_DEFAULT, "crvDestroy"));
  // Both by the logger's own directory (see kavero_device/util/library_path.h): the already
  // loaded logger library made global, and the runtime, found as the linker would through the
  // logger's run path $ORIGIN.
  self_handle = dlopen_or_die(logger_library_path("corvane_logger.so").c_str(),
                              RTLD_GLOBAL | RTLD_NOLOAD | RTLD_NOW);
  runtime_handle = open_or_die(
      "libCorvane.so", RTLD_GLOBAL | RTLD_NOW, [](const char* name, int flags) {
        return library_path::OpenBesideObjectOf(logger_symbol(), name, flags);
      });
  lib_corvane::LoadSymbols(runtime_handle.get());
  lib_kvcl::LoadSymbols(runtime_handle.get());
  api_calls_reach_logger =
      runtime_loaded == nullptr ||
      (first_global_definition && loaded_before(self_handle.get(), runtime_loaded));
  if (runtime_loaded != nullptr) dlclose(runtime_loaded);
  // A `disable` or `category_mask` command given before this point (the start-up list, or the
  // control module before the first API call) stays in force: the first call does not turn the
  // logging back on.
  if (disabled || disabled_by_command.load()) {
    set_cat_mask(0);
  } else {
    reopen(mask_set_by_command.load());
  }
  report_unrecorded_api_calls();
}

uint64_t CorvaneLogger::recordable_mask() const {
  constexpr uint64_t kApiCalls = static_cast<uint64_t>(data_dump_category::CORVANE_API_CALL);
  const uint64_t mask = cat_mask.load(std::memory_order_relaxed);
  return api_calls_reach_logger.load(std::memory_order_relaxed) ? mask : mask & ~kApiCalls;
}

void CorvaneLogger::report_unrecorded_api_calls() const {
  if (api_calls_reach_logger.load() || cat_mask.load() == 0) return;
  CORVANE_SLOG(kError, kSource,
               "runtime API calls are not recorded: the runtime was loaded before "
               << logger_library_path("corvane_logger.so")
               << ", so its calls do not pass through the logger (preload it with LD_PRELOAD). "
               << (recordable_mask() != 0
                       ? "Recorded: the categories of the mask other than API calls"
                       : "Nothing is recorded (the mask holds API calls only)"));
}

void CorvaneLogger::build_commands() {
  auto add = [this](const char* name, const char* help,
                    std::function<void(std::string_view)> handler) {
    command_definitions.push_back(CommandDefinition{name, help, std::move(handler)});
  };
  auto mask_and = [this](uint64_t bits) { set_cat_mask(cat_mask.load() & bits); };
  auto mask_or = [this](uint64_t bits) { set_cat_mask(cat_mask.load() | bits); };
  add("stop_data_capture",
      "Stop capturing any tensor data. This is useful for performance tracing because data "
      "capture has overhead and takes a lot of disk space. Mind that without constant tensor data "
      "the obtained log is likely useless for reproducer generation because const data is needed "
      "to properly rebuild the corvane graph. If this is an issue only const tensor data may be "
      "captured.",
      [this, mask_and](std::string_view) {
        mask_and(~kDataCategories);
        drop_stream_transfers();
      });
  add("start_data_capture", "Begin capturing tensor data to <file_name>.data file",
      [mask_or](std::string_view) { mask_or(kDataCategories); });
  add("stop_vtensor_capture",
      "Stop capturing variable tensor data. Const tensors are unaffected. This is advisable for "
      "long lasting captures because variable tensors easily go into hundreds of megabytest per "
      "step while constant tensors are small and are emmited only per graph compilation.",
      [this, mask_and](std::string_view) {
        mask_and(~uint64_t{0x10000});
        drop_stream_transfers();
      });
  add("start_vtensor_capture",
      "Start capturing variable tensor data. Const tensors are unaffected.",
      [this, mask_or](std::string_view) {
        mask_or(0x10000);
        drop_stream_transfers();
      });
  add("stop_ctensor_capture", "Stop capturing const tensor data. Variable tensors are unaffected.",
      [this, mask_and](std::string_view) {
        mask_and(~uint64_t{0x20000});
        drop_stream_transfers();
      });
  add("start_ctensor_capture",
      "Start capturing const tensor data. Variable tensors are unaffected.",
      [this, mask_or](std::string_view) {
        mask_or(0x20000);
        drop_stream_transfers();
      });
  add("category_mask",
      "Configure bit mask of event providers. This may be used to select any combination of "
      "const/variable tensors, api calls, etc in one command. See data_dump_category for list of "
      "known providers.'*' stands for all providers",
      [this](std::string_view argument) {
        mask_set_by_command = true;
        uint64_t mask = 0;
        if (argument == "*") {
          set_cat_mask(kAllCategories);
        } else if (parse_mask(argument, &mask)) {
          set_cat_mask(mask);
        } else {
          set_cat_mask(0);
          CORVANE_SLOG(kInfo, kSource,
                       "Category mask for logger set to zero  (\"" << argument << "\" requested)");
        }
      });
  add("capture_launch_data",
      "syntax: capture_launch_data=<graph_id>. Enables launch tensor capture mode. Parameter "
      "<graph_id> specifies which launch should be recorded. When in tensor capture mode, corvane "
      "logger is collecting information such as tensor data type and recipe handle-to-name map so "
      "that later it can detect that recipe of interest is about to be launched and patching "
      "buffers should be stored. Any recipe which contains <graph_id> substring is recorded.\n "
      "Storing of patch buffers requires a series of DMA transfers to host that are then written "
      "into data file regardless of current provider category mask (i.e. temporary "
      "start_data_capture). At launch time it is not known which patching entries describe "
      "inputs and which describe outputs, so all patch buffers are captured.\n Additionally "
      "'restore_launch_tensors' pseudo call is logged to json file. This call carries patch "
      "buffer addresses, sizes and offsets within data file of each patch. When generating "
      "reproducer, it is used to do the reverse process of restoring patch buffers from the data "
      "file.",
      [this](std::string_view argument) {
        {
          std::lock_guard<std::mutex> lock(capture_mutex);
          capture_graph_id = std::string(argument);
        }
        CORVANE_SLOG(kInfo, kSource, "Capturing launch data for graph '" << argument << "'");
      });
  add("eager_flush",
      "Flush api call traces to json file on each line. This ensures all API traces are "
      "completely stored on disk in case of a crash. Logging with eager flush should be avoided "
      "because of much higher performance impact.",
      [this](std::string_view) { flush_eagerly = true; });
  add("no_eager_flush",
      "Do not explicitly flush json writes to permanent storage. This causes full utilization of "
      "buffered writes which significantly improves performance of logging (i.e. reduces "
      "perofmrance impact of logging api calls). It is advisable to configure logger not to "
      "flush eagerly for performance tracing.",
      [this](std::string_view) { flush_eagerly = false; });
  add("use_pid_suffix",
      "Add process id to output file name. This prevents multiple loggers to write to one file "
      "in multinode scenario. This changes file name and must be followed by 'restart'",
      [this](std::string_view) {
        std::lock_guard<std::mutex> lock(file_mutex);
        set_file_names(std::string(base_file_name) + "." + std::to_string(getpid()));
      });
  add("file_name",
      "Syntax file_name=<new_base_name>. Set base file name for the log file. 'reset' command "
      "must be executed for the change to take effect. After change log is written to "
      "<new_base_name>.json and <new_base_name>.data files.",
      [this](std::string_view argument) {
        std::string json_name;
        std::string data_name;
        {
          std::lock_guard<std::mutex> lock(file_mutex);
          set_file_names(std::string(argument));
          json_name = json_file_name;
          data_name = data_file_name;
        }
        CORVANE_SLOG(kInfo, kSource, "Output log file name set to " << json_name);
        CORVANE_SLOG(kInfo, kSource, "Output data file name set to " << data_name);
      });
  add("restart",
      "Closes and repens file handles with lastest set file names. If not all providers were "
      "captured, then mask is set to only API calls. If null backend was enabled then this "
      "setting is respected and no providers are enabled.",
      [this](std::string_view) {
        disabled_by_command = false;
        restart();
        report_unrecorded_api_calls();
      });
  add("enable", "Alias of restart", [this](std::string_view) {
    disabled_by_command = false;
    restart();
    report_unrecorded_api_calls();
  });
  add("enable_tf_profiler",
      "Enables logging to tensorflow profiler. When enabled, api calls are no longer written to "
      "json, but converted into tensorflow TraceMe objects and written to tensorflow trace that "
      "is viewable in Tensorboard.",
      [this](std::string_view) {
        // The plug-in file that provides the profiler hooks is named by this variable; without
        // it the mode cannot work, and the calls stay in the trace file.
        if (getenv("CORVANE_LOGGER_TF_VERSION") == nullptr) {
          CORVANE_SLOG(kError, kSource,
                       "enable_tf_profiler needs CORVANE_LOGGER_TF_VERSION (the plug-in file's "
                       "version suffix); api calls stay in the json file");
          return;
        }
        tf_profiler_traceme = true;
      });
  add("disable_tf_profiler",
      "Disable logging to tensorflow profiler. Logs are again redirected to the json file.",
      [this](std::string_view) { tf_profiler_traceme = false; });
  add("disable", "Closes file handles and stops capturing.",
      [this](std::string_view) {
        disabled_by_command = true;
        disable();
      });
  add("lazy_open",
      "Postpones initialization of logger (dlopen of corvane, symbol lookup, file opening) until "
      "an actual api call is being made. This is helpful when logger is installed with LD_PRELOAD "
      "to a trampoline script that calls (possibly a chain of) supprocess that eventually reach "
      "topology script which starts making API call. In such case every child process inherits "
      "LD_PRELOAD and would install and initialize logger whereas the intention is to only "
      "initialize for the final topology process.",
      [this](std::string_view) {
        // Only postpones: the first API call opens the files and records.
        disable();
        disabled_by_command = false;
        defer_init = true;
      });
  add("use_null_backend",
      "Do not forward API calls to corvane. Stop capturing API calls and data.",
      [this, mask_and](std::string_view) {
        null_backend = true;
        mask_and(~kNullBackendCleared);
      });
}

// ----- exported free functions --------------------------------------------------------------

void initialize(bool disabled) { logger.initialize(disabled); }
void log(std::string_view payload, uint64_t timestamp) { logger.log(payload, timestamp); }

void put_log(const std::string& text, unsigned int category) {
  if ((logger.cat_mask.load() & category) == 0) return;
  std::string record = "\"name\":\"put_log\", \"ph\":\"i\", \"args\":{\"text\":\"";
  detail::append_json_escaped(record, text);
  record += "\", \"category\":";
  detail::append_decimal(record, category);
  record += '}';
  logger.log(record, 0);
}

void dump_reference(const std::string& to, const std::string& data_cast, float* values,
                    int length) {
  logger.dump_reference(to, data_cast, values, length);
}

void compare(float* ref, int ref_size, float* data, int data_size, const std::string& data_type) {
  logger.compare(ref, ref_size, data, data_size, data_type);
}

bool logger_is_enabled(data_dump_category category) { return logger.category_enabled(category); }
bool is_enabled() { return logger.recordable_mask() != 0; }
bool use_tf_profiler_traceme() {
  return logger.tf_profiler_traceme.load(std::memory_order_relaxed);
}
const std::deque<CommandDefinition>& get_command_definitions() {
  return logger.command_definitions;
}
void command(const std::string& text) { logger.command(text); }
int64_t activity_time() { return logger.activity_time(); }
void activity_log(int64_t start, std::string&& text) {
  logger.activity_log(start, std::move(text));
}

}  // namespace corvane_logger
