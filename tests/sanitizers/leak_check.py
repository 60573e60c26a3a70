"""LeakSanitizer set-up for every interpreter of .venv-asan, the tests'
children included: scripts/sanitize.sh asan installs this module with a .pth
file that imports it at start-up.

It does two things, each for memory that lives as long as the process:

- It checks for leaks when the interpreter begins to shut down, while every
  live object is still reachable from the interpreter, so that what the check
  finds is memory nobody points to any more. LeakSanitizer's own check, after
  finalization, also reports objects that finalization drops without freeing.
  The script turns that check off (leak_check_at_exit=0) and fails on any
  report this one writes.
- It ignores what other projects' extension modules allocate while they
  initialise (NumPy's ufunc loops, some 560 blocks, and a few strings of
  SciPy's f2py modules are never freed). A suppression cannot name them: the
  interpreter keeps no frame pointers, so the stacks LeakSanitizer records
  stop one frame above malloc, and full unwinding makes the suite about five
  times slower. Our own module is not exempt.
"""

import atexit
import ctypes
import importlib.machinery

try:
    _runtime = ctypes.CDLL(None)
    _check = _runtime.__lsan_do_recoverable_leak_check
    _disable = _runtime.__lsan_disable
    _enable = _runtime.__lsan_enable
except AttributeError:  # no sanitizer runtime in this process
    _check = None

if _check is not None:

    def _unchecked(method):
        def call(self, arg):
            if self.name.partition(".")[0] == "tarnwick":
                return method(self, arg)
            _disable()
            try:
                return method(self, arg)
            finally:
                _enable()

        return call

    # Single-phase modules initialise in create_module, multi-phase ones in
    # exec_module.
    loader = importlib.machinery.ExtensionFileLoader
    loader.create_module = _unchecked(loader.create_module)
    loader.exec_module = _unchecked(loader.exec_module)
    # Registered first, so run last of the atexit handlers.
    atexit.register(_check)
