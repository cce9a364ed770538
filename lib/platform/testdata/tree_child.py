#!/usr/bin/env python3
"""A process tree for tests of ending trees. argv: <pid file> <mode>. Every process of the tree
appends its own id as one line to the pid file once it runs, the root first; then each sleeps
until it is killed, unless the mode says otherwise.

Modes:
  grandchildren  two children, each with a child of its own, all in the root's process group
  setsid         a child that makes a session of its own (setsid) and starts a grandchild in it
  orphan         one child in the root's group; the root exits once the child runs
  daemon         a grandchild detached as daemons do (fork, setsid, fork, the middle one exits);
                 the root notes the grandchild's id once the middle process has ended
  daemon_exit    as daemon, and then the root exits
  daemon_exec    as daemon, whose grandchild then replaces its image by a new one (exec) over
                 and over, so that it is often caught between two images
  daemon_exec_exit  as daemon_exec, and then the root exits
  exit           the root exits at once and starts nothing
"""
import os
import sys
import time


def note(path):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, b"%d\n" % os.getpid())
    os.close(fd)


def sleep_forever():
    while True:
        time.sleep(1000)


def fork(body):
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def main():
    path, mode = sys.argv[1], sys.argv[2]
    note(path)
    if mode == "exit":
        return
    if mode == "grandchildren":
        for _ in range(2):
            def child():
                note(path)
                fork(lambda: (note(path), sleep_forever()))
                sleep_forever()
            fork(child)
    elif mode == "setsid":
        def leader():
            os.setsid()
            note(path)
            fork(lambda: (note(path), sleep_forever()))
            sleep_forever()
        fork(leader)
    elif mode in ("daemon", "daemon_exit", "daemon_exec", "daemon_exec_exit"):
        r, w = os.pipe()

        def middle():
            os.close(r)
            os.setsid()

            def daemon():
                os.write(w, b"%d\n" % os.getpid())
                os.close(w)
                if mode.startswith("daemon_exec"):
                    again = 'exec sh -c "$0" "$0"'
                    os.execvp("sh", ["sh", "-c", again, again])
                sleep_forever()
            fork(daemon)
        os.waitpid(fork(middle), 0)
        os.close(w)
        line = b""
        while not line.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break
            line += chunk
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        os.write(fd, line)
        os.close(fd)
        if mode.endswith("_exit"):
            return
    elif mode == "orphan":
        r, w = os.pipe()

        def child():
            os.close(r)
            note(path)
            os.close(w)
            sleep_forever()
        fork(child)
        os.close(w)
        os.read(r, 1)  # returns once the child has noted itself and closed its end
        return
    sleep_forever()


if __name__ == "__main__":
    main()
