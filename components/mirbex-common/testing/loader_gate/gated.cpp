// A library whose constructor runs inside dlopen(), under the dynamic
// loader's lock, and waits there until the test releases it (loader_lock.hpp).

extern "C" void mirbex_loader_gate_hold();

namespace {

__attribute__((constructor)) void hold_the_load() { mirbex_loader_gate_hold(); }

}  // namespace
