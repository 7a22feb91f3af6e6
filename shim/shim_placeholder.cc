// shim_placeholder.cc -- keeps the shim's object library non-empty until the
// hooks land; removed with the first hook source.
namespace vostrel {}
