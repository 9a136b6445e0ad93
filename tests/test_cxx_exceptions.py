"""C++ exceptions thrown and caught inside an extension module, which the interpreter loads long after it
started (as it does the module): the process goes on as if nothing happened, also when the sanitizers'
runtime is loaded before the interpreter (scripts/sanitize.sh)."""


def test_an_exception_thrown_and_caught_in_the_extension_leaves_the_process_running(run_python):
    # In a process of its own: were the throw to end the process, it would end that one, not the test run.
    code = """
import _velmora_testing as t
print(t.thrown_and_caught("caught once"))
print(t.thrown_and_caught("caught twice"))
"""
    done = run_python(code)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "caught once\ncaught twice\n")
