// module_placeholder.cc -- keeps the module's object library non-empty until the
// hooks land; removed with the first hook source.
namespace vostrel {}
