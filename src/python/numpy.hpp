// NumPy's first import, made so that no signal can cut it short and none is lost, doubled or
// sent anywhere but to the handler the caller installed.
#pragma once

namespace vexlor::python {

// Imports NumPy unless it is in whole already. Needs the interpreter lock. False, with Python's
// exception set, when NumPy cannot be imported (None in sys.modules included), when a signal's
// handler raised before or during the import, or in a forked child when a thread of the parent,
// gone in the child, was importing it. On the main thread the import runs on a short-lived thread
// of its own, where no signal handler runs, and goes on to its end even when the caller stops
// waiting for it; the caller waits without the interpreter lock and answers signals as any other
// wait does. A caller inside an import imports it itself: the import may need that module.
bool import_numpy();

// Registers, once per process, the look a forked child takes at NumPy's import as it starts.
// Needs the interpreter lock.
void watch_forks();

}  // namespace vexlor::python
