/*
 * Tests two things. CleanEnv filters Java variables out of an environment list. AssignToJob must
 * do nothing for a null process, before InitJob, or after the process has ended. The list form is
 * checked against a table; the no-argument form is checked against this process's own environment.
 */
#include "procutil/procutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/process.h"

namespace th::procutil {
namespace {

TEST(CleanEnv, DropsJavaVariablesByUpperCasedName) {
  // Each case is one raw environment entry and whether CleanEnv should keep it; only the text
  // before the first "=" counts as the name, which is why "X=JAVA_HOME=1" stays.
  struct Case {
    std::string entry;
    bool kept;
  };
  const Case cases[] = {
      {"PATH=/usr/bin", true},
      {"JAVA_TOOL_OPTIONS=-Xmx1G", false},
      {"_JAVA_OPTIONS=-Dx=y", false},
      {"JAVA_OPTS=", false},
      {"CLASSPATH=/tmp/a.jar", false},
      {"JAVA_HOME=/opt/jdk", false},
      {"JDK_JAVA_OPTIONS=--add-opens", false},
      {"java_home=/opt/jdk", false},
      {"Classpath=x", false},
      {"JAVA_HOME_X=/opt/jdk", true},
      {"MY_JAVA_HOME=/opt/jdk", true},
      {"JAVA_HOME", false},  // no "=": the whole entry is the name
      {"X=JAVA_HOME=1", true},
      {"=weird", true},
      {"LANG=zh_CN.UTF-8", true},
  };
  // want is env minus the dropped entries in the same order, so the comparison also catches any
  // reordering.
  std::vector<std::string> env, want;
  for (const Case& c : cases) {
    env.push_back(c.entry);
    if (c.kept) want.push_back(c.entry);
  }
  // Kept entries stay unchanged and in their order.
  EXPECT_EQ(CleanEnv(env), want);
}

TEST(CleanEnv, ReadsThisProcessEnvironment) {
  // Names are set in mixed case to show that the no-argument form matches names as the list form
  // does.
  ASSERT_EQ(setenv("JAVA_HOME", "/opt/jdk", 1), 0);
  ASSERT_EQ(setenv("jdk_java_options", "-x", 1), 0);
  ASSERT_EQ(setenv("TH_CLEANENV_KEPT", "yes", 1), 0);
  std::vector<std::string> env = CleanEnv();
  EXPECT_EQ(std::count(env.begin(), env.end(), "TH_CLEANENV_KEPT=yes"), 1);
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("JAVA_HOME=")) << e;
    EXPECT_FALSE(e.starts_with("jdk_java_options=")) << e;
  }
  // Exactly the two Java variables just set are dropped; this holds only if the environment held
  // no other Java variable before the test.
  EXPECT_EQ(env.size() + 2, platform::CurrentEnvironment().size());
  // Cleanup runs only if no ASSERT above failed, since a failing ASSERT returns from the test.
  unsetenv("JAVA_HOME");
  unsetenv("jdk_java_options");
  unsetenv("TH_CLEANENV_KEPT");
}

TEST(AssignToJob, IgnoresMissingAndEndedProcesses) {
  // A null process must be accepted without effect.
  AssignToJob(nullptr);
  platform::ProcessSpec opts;
  opts.program = "/bin/true";
  HideWindow(opts);
  auto p = platform::StartProcess(opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  AssignToJob(p->get());  // before InitJob: nothing happens
  EXPECT_EQ((*p)->Wait().code, 0);
  InitJob();
  AssignToJob(p->get());  // already ended: nothing happens
  EXPECT_TRUE((*p)->Exited());
}

}  // namespace
}  // namespace th::procutil
