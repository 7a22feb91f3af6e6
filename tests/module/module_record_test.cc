// module_record_test.cc -- mod_vo1.so as a server's loader sees it: the module
// record's fields, and nothing exported or expected beyond what a module may.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "module/apache13.h"

namespace {

// Dynamic symbols of the module, without the ones the toolchain adds
// (versioned library references, weak hooks, sanitizer runtime).
std::set<std::string> dynamicSymbols(const char* filter) {
  std::set<std::string> names;
  std::string command = std::string("nm -D ") + filter + " " + VOSTREL_MOD_VO1_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t space = text.rfind(' ');
    std::string name = text.substr(space + 1);
    char type = space >= 1 ? text[space - 1] : '?';
    if (name.find('@') != std::string::npos || name.rfind("__", 0) == 0) continue;
    if (type == 'w' || type == 'v') continue;
    names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

// Of the server's API the module expects the two calls it makes; of its own
// code it expects nothing from outside (it links against no other
// deliverable).
TEST(ModuleRecordTest, OnlyTheRecordIsExportedAndOnlyServerCallsAreExpected) {
  EXPECT_EQ(dynamicSymbols("--defined-only"), std::set<std::string>{"vo1_module"});
  std::set<std::string> serverCalls;
  for (const std::string& name : dynamicSymbols("--undefined-only")) {
    EXPECT_EQ(name.find("vostrel"), std::string::npos) << name;
    if (name.rfind("ap_", 0) == 0) serverCalls.insert(name);
  }
  EXPECT_EQ(serverCalls, (std::set<std::string>{"ap_server_root_relative", "ap_table_get"}));
}

TEST(ModuleRecordTest, RecordCarriesTheInterfaceVersionNameAndHooks) {
  void* handle = ::dlopen(VOSTREL_MOD_VO1_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* record = static_cast<const module_rec*>(::dlsym(handle, "vo1_module"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->version, 19990320);
  EXPECT_EQ(record->minor_version, 18);
  EXPECT_EQ(record->module_index, -1);
  EXPECT_STREQ(record->name, "mod_vo1.c");
  EXPECT_EQ(record->dynamic_load_handle, nullptr);
  EXPECT_EQ(record->next, nullptr);
  EXPECT_EQ(record->magic, 0x41503133ul);
  EXPECT_NE(record->init, nullptr);
  EXPECT_EQ(record->create_dir_config, nullptr);
  EXPECT_EQ(record->merge_dir_config, nullptr);
  EXPECT_EQ(record->create_server_config, nullptr);
  EXPECT_EQ(record->merge_server_config, nullptr);
  EXPECT_EQ(record->cmds, nullptr);
  EXPECT_EQ(record->handlers, nullptr);
  EXPECT_EQ(record->translate_handler, nullptr);
  EXPECT_EQ(record->ap_check_user_id, nullptr);
  EXPECT_EQ(record->auth_checker, nullptr);
  EXPECT_EQ(record->access_checker, nullptr);
  EXPECT_EQ(record->type_checker, nullptr);
  EXPECT_EQ(record->fixer_upper, nullptr);
  EXPECT_NE(record->logger, nullptr);
  EXPECT_EQ(record->header_parser, nullptr);
  EXPECT_NE(record->child_init, nullptr);
  EXPECT_NE(record->child_exit, nullptr);
  EXPECT_NE(record->post_read_request, nullptr);
  // A module that was never initialised counts nothing and declines.
  request_rec request{};
  EXPECT_EQ(record->post_read_request(&request), DECLINED);
  EXPECT_EQ(record->logger(&request), DECLINED);
}

}  // namespace
