// mod_vo1.cc -- the module record the server finds when it loads mod_vo1.so;
// the only symbol the module exports.
#include "module/apache13.h"
#include "module/module_startup.h"
#include "module/request_hooks.h"

extern "C" {

__attribute__((visibility("default"))) module_rec vo1_module = {
    kApacheModuleMagicNumberMajor,  // version
    kApacheModuleMagicNumberMinor,  // minor_version
    -1,                             // module_index: numbered by the server
    "mod_vo1.c",                    // name
    nullptr,                        // dynamic_load_handle: set by the loader
    nullptr,                        // next
    kApacheModuleCookie,            // magic
    vostrel::onServerInit1,         // init: segment and registration
    nullptr,                        // create_dir_config: no per-directory configuration
    nullptr,                        // merge_dir_config
    nullptr,                        // create_server_config: no per-server configuration
    nullptr,                        // merge_server_config
    nullptr,                        // cmds: no directives
    nullptr,                        // handlers: serves no content
    nullptr,                        // translate_handler
    nullptr,                        // ap_check_user_id
    nullptr,                        // auth_checker
    nullptr,                        // access_checker
    nullptr,                        // type_checker
    nullptr,                        // fixer_upper
    vostrel::onLog,                 // logger: status, bytes, response time
    nullptr,                        // header_parser
    vostrel::onChildInit,           // child_init
    vostrel::onChildExit,           // child_exit
    vostrel::onPostRead,            // post_read_request: request, site, categories
};

}  // extern "C"
