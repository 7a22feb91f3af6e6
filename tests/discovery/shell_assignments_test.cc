// shell_assignments_test.cc -- the plain assignments of a shell file, read
// without running it (Debian's apache2 envvars).
#include "common/discovery/shell_assignments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::ServerRoot;

// Feeds the text of small shell files to ShellAssignments and checks which names it then knows.
// Each row is written to envvars in a temporary server root, loaded, and compared name by name,
// where nullopt demands a null result from find. A separate test covers a path that cannot be
// opened.
struct ShellCase {
  // Becomes the last part of the test's name through the lambda below, so it has to be unique in
  // the table and made of letters and digits.
  const char* name = "";
  std::string file = {};
  // Names left out of the map go unchecked. An empty string is not the same as nullopt: SUFFIX
  // must be found, with nothing in it.
  std::map<std::string, std::optional<std::string>> values = {};  // nullopt: absent
};

class ShellCaseTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellCaseTest, TakesOnlyWhatNeedsNoShell) {
  const ShellCase& c = GetParam();
  ServerRoot root;
  root.write("envvars", c.file);
  // Needed by the row with O=$VOSTREL_TEST_OUTER/o, which must come out as "outer/o" and so proves
  // that the process environment is consulted.
  setenv("VOSTREL_TEST_OUTER", "outer", 1);
  ShellAssignments assignments;
  // Stops here on failure, since the rows expecting absent names could otherwise pass on an empty
  // table.
  ASSERT_TRUE(assignments.load((root.path() + "/envvars").c_str()));
  // Removed before the lookups, so the value has to be expanded during the load, and later tests
  // do not inherit it.
  unsetenv("VOSTREL_TEST_OUTER");
  for (const auto& [name, value] : c.values) {
    const char* found = assignments.find(name.c_str());
    if (value) {
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(std::string(found), *value) << name;
    } else {
      EXPECT_EQ(found, nullptr) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShellCaseTest,
    ::testing::Values(
        ShellCase{
            .name = "ExportAndPlainForms",
            .file = "export A=1\nB=two\n  export   C=x # comment\nexport D\nunset E\n",
            .values =
                {{"A", "1"}, {"B", "two"}, {"C", "x"}, {"D", std::nullopt}, {"E", std::nullopt}}},
        ShellCase{.name = "QuotesAndReferences",
                  .file = "S=-x\nP=/run/a$S/p.pid\nQ=\"/q ${S}\"\nR='lit $S'\n"
                          "O=$VOSTREL_TEST_OUTER/o\nU=$UNSET_NAME.u\n",
                  .values = {{"P", "/run/a-x/p.pid"},
                             {"Q", "/q -x"},
                             {"R", "lit $S"},
                             {"O", "outer/o"},
                             {"U", ".u"}}},
        // Debian's own: the suffix test needs a shell, the else branch does not.
        ShellCase{
            .name = "DebianSuffix",
            .file = "if [ \"${APACHE_CONFDIR##/etc/apache2-}\" != \"${APACHE_CONFDIR}\" ] ; "
                    "then\n\tSUFFIX=\"-${APACHE_CONFDIR##/etc/apache2-}\"\nelse\n\tSUFFIX=\nfi\n"
                    "export APACHE_PID_FILE=/var/run/apache2$SUFFIX/apache2.pid\n",
            .values = {{"SUFFIX", ""}, {"APACHE_PID_FILE", "/var/run/apache2/apache2.pid"}}},
        ShellCase{.name = "ComputedValuesAreLeftOut",
                  .file = "A=$(hostname)\nB=`id -u`\nC=${X:-d}\nD=\"open\nE=${#X}\nF=ok\n",
                  .values = {{"A", std::nullopt},
                             {"B", std::nullopt},
                             {"C", std::nullopt},
                             {"D", std::nullopt},
                             {"E", std::nullopt},
                             {"F", "ok"}}},
        ShellCase{.name = "LastAssignmentWins", .file = "A=1\nA=2\n", .values = {{"A", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellAssignmentsTest, MissingFileIsAnEmptyTable) {
  ShellAssignments assignments;
  // Nothing was loaded before, so the size checked next also shows that a failed load adds no
  // entries.
  EXPECT_FALSE(assignments.load("/nonexistent/envvars"));
  EXPECT_EQ(assignments.size(), 0);
}

}  // namespace
}  // namespace vostrel
