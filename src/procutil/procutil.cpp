/*
 * Filters the environment handed to child processes and forwards job set-up to the platform.
 * CleanEnv drops entries whose upper-cased name is in kDroppedJavaVars. InitJob and AssignToJob
 * call the platform's process-job functions directly.
 */
#include "procutil/procutil.h"

#include "platform/process.h"
#include "platform/process_job.h"
#include "util/text.h"

namespace th::procutil {

std::vector<std::string> CleanEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    // The name is the text before the first '='. An entry with no '=' gets npos from find, so
    // substr keeps the whole entry as the name. Upper-casing lets "java_home=x" match JAVA_HOME.
    std::string name = util::ToUpperASCII(std::string_view(entry).substr(0, entry.find('=')));
    bool dropped = false;
    for (std::string_view java_var : kDroppedJavaVars) dropped = dropped || name == java_var;
    if (!dropped) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> CleanEnv() { return CleanEnv(platform::CurrentEnvironment()); }

void HideWindow(platform::ProcessSpec&) {}

void InitJob() { platform::InitProcessJob(); }

void AssignToJob(platform::Process* process) { platform::AssignProcessToJob(process); }

}  // namespace th::procutil
