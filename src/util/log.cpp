/*
 * Prefixes each line with the local time and writes it, under one process-wide lock, to the sink a
 * LogCapture installed or else to standard error.
 */
#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace th::util {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r rather than localtime, because the prefix is built on many threads before the lock
  // is taken.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(LogMutex());
  // The sink is called with the lock held, so lines never interleave.
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogCapture::LogCapture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(LogMutex());
  Sink() = nullptr;
}

}  // namespace th::util
