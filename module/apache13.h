// apache13.h -- the part of Apache 1.3's module interface that mod_vo1 uses,
// written from what the module needs and nothing more.
//
// The server (or our host program) defines the records and exports
// ap_table_get and ap_server_root_relative; the module leaves them undefined
// so that they are resolved when the server loads it, as for any shared
// module. Field order of module_rec is the server's: a loader reads the
// record by position.
#pragma once

#include <cstdint>

extern "C" {

inline constexpr int32_t kApacheModuleMagicNumberMajor = 19990320;  // interface version
inline constexpr int32_t kApacheModuleMagicNumberMinor = 18;
inline constexpr uint32_t kApacheModuleCookie = 0x41503133;  // "AP13"
inline constexpr int DECLINED = -1;  // a hook that did not handle the request

// Opaque to modules: the server owns them.
struct server_rec;
struct pool;
struct table;  // header table, names compared without regard to case
struct command_rec;
struct handler_rec;

// The request record fields the hooks read.
struct request_rec {
  table* headers_in;   // the request's headers
  table* headers_out;  // the response's headers
  int status;          // the response status
  long bytes_sent;     // body bytes sent
  long clength;        // the response's content length as the server computed it
  char* unparsed_uri;  // the URI as the client sent it, query included
};

using ap_init_hook = void (*)(server_rec*, pool*);
using ap_request_hook = int (*)(request_rec*);
using ap_create_dir_hook = void* (*)(pool*, char*);
using ap_create_server_hook = void* (*)(pool*, server_rec*);
using ap_merge_hook = void* (*)(pool*, void*, void*);

struct module_rec {
  int version;                // kApacheModuleMagicNumberMajor
  int minor_version;          // kApacheModuleMagicNumberMinor
  int module_index;           // -1 until the server numbers the module
  const char* name;           // the module's source name
  void* dynamic_load_handle;  // set by the loader
  module_rec* next;           // the server's list of modules
  unsigned long magic;        // kApacheModuleCookie
  ap_init_hook init;          // in the parent, before children are forked
  ap_create_dir_hook create_dir_config;
  ap_merge_hook merge_dir_config;
  ap_create_server_hook create_server_config;
  ap_merge_hook merge_server_config;
  const command_rec* cmds;      // configuration directives
  const handler_rec* handlers;  // content handlers
  ap_request_hook translate_handler;
  ap_request_hook ap_check_user_id;
  ap_request_hook auth_checker;
  ap_request_hook access_checker;
  ap_request_hook type_checker;
  ap_request_hook fixer_upper;
  ap_request_hook logger;  // after the response, when the request is logged
  ap_request_hook header_parser;
  ap_init_hook child_init;            // in each child, after the fork
  ap_init_hook child_exit;            // in each child, before it ends
  ap_request_hook post_read_request;  // after the request line and headers are read
};

// The value of header `key` (any case) in `t`, or null.
__attribute__((visibility("default"))) const char* ap_table_get(const table* t, const char* key);

// `file` below the server root, allocated in `p`; null when the server has no
// root.
__attribute__((visibility("default"))) char* ap_server_root_relative(pool* p, const char* file);

}  // extern "C"
