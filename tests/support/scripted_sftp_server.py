#!/usr/bin/env python3
"""An SFTP (version 3) server on stdin/stdout for sshd's "Subsystem sftp" line, serving the
real file system (files are read and written; nothing else changes), that misbehaves the
ways a test asks for.

    scripted_sftp_server.py MODE_FILE

MODE_FILE is read when a session starts; its first line is one of:

    serve                   behave
    packet-length           answer READDIR with a packet that claims 4 GiB - 256 bytes
    name-length             answer READDIR with a name that claims 2 GiB
    read-length             answer READ with a packet that claims 4 GiB - 256 bytes
    names                   list every folder with "../x", "a/b", "." and ".." beside its
                            real entries
    withhold-read OFFSET    never answer a READ from OFFSET on (the session stays open)
    withhold-init           never answer INIT
    sessions COUNT          serve, but a session that starts while COUNT others run ends at
                            once (a server that takes no further sessions)
    write-fail OFFSET       refuse every WRITE that reaches past OFFSET (a full disk)
"""

import fcntl
import os
import stat
import struct
import sys

INIT, VERSION, OPEN, CLOSE, READ, WRITE = 1, 2, 3, 4, 5, 6
LSTAT, FSTAT, OPENDIR, READDIR, REALPATH, STAT, READLINK = 7, 8, 11, 12, 16, 17, 19
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8
FXF_WRITE, FXF_CREAT, FXF_TRUNC = 0x02, 0x08, 0x10

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exact(count):
    data = b""
    while len(data) < count:
        more = stdin.read(count - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def u32(value):
    return struct.pack(">I", value)


def string(value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return u32(len(value)) + value


def send(kind, body):
    stdout.write(u32(len(body) + 1) + bytes([kind]) + body)
    stdout.flush()


def attrs(info):
    return (u32(0x1 | 0x2 | 0x4 | 0x8) + struct.pack(">Q", info.st_size) + u32(info.st_uid) + u32(info.st_gid) +
            u32(info.st_mode) + u32(int(info.st_atime)) + u32(int(info.st_mtime)))


def status(request, code, text=""):
    send(STATUS, u32(request) + u32(code) + string(text) + string(""))


def name_entry(name, info):
    # The long name as "ls -l" writes it: libssh reads the owner and group from it.
    kind = "d" if stat.S_ISDIR(info.st_mode) else "l" if stat.S_ISLNK(info.st_mode) else "-"
    long_name = "%s%s 1 %d %d %d Jan 1 00:00 " % (kind, stat.filemode(info.st_mode)[1:], info.st_uid, info.st_gid,
                                                  info.st_size)
    return string(name) + string(long_name.encode() + name.encode("utf-8", "surrogateescape")) + attrs(info)


def take_session(folder, most):
    """Whether this session may run beside the ones running now (it is counted then)."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        running = 0
        for name in os.listdir(folder):
            if name.isdigit():
                try:
                    os.kill(int(name), 0)
                    running += 1
                except OSError:
                    os.remove(os.path.join(folder, name))
        if running >= most:
            return False
        open(os.path.join(folder, str(os.getpid())), "w").close()
        return True


def main():
    with open(sys.argv[1]) as mode_file:
        words = (mode_file.readline().split() or ["serve"])
    mode = words[0]
    if mode == "sessions" and not take_session(sys.argv[1] + ".sessions", int(words[1])):
        return
    withhold_from = int(words[1]) if mode == "withhold-read" else None
    write_limit = int(words[1]) if mode == "write-fail" else None

    handles = {}
    next_handle = 0
    while True:
        length = struct.unpack(">I", read_exact(4))[0]
        packet = read_exact(length)
        kind = packet[0]
        if kind == INIT:
            if mode != "withhold-init":
                send(VERSION, u32(3))
            continue
        request = struct.unpack(">I", packet[1:5])[0]
        body = packet[5:]

        def text_at(offset):
            size = struct.unpack(">I", body[offset:offset + 4])[0]
            return body[offset + 4:offset + 4 + size].decode("utf-8", "surrogateescape"), offset + 4 + size

        try:
            if kind == REALPATH:
                path, _ = text_at(0)
                path = os.path.normpath(path if path.startswith("/") else os.path.join(os.getcwd(), path))
                send(NAME, u32(request) + u32(1) + name_entry(path, os.stat(path)))
            elif kind in (STAT, LSTAT):
                path, _ = text_at(0)
                info = os.stat(path) if kind == STAT else os.lstat(path)
                send(ATTRS, u32(request) + attrs(info))
            elif kind == READLINK:
                path, _ = text_at(0)
                target = os.readlink(path)
                send(NAME, u32(request) + u32(1) + name_entry(target, os.lstat(path)))
            elif kind == OPEN and struct.unpack(">I", body[text_at(0)[1]:text_at(0)[1] + 4])[0] & FXF_WRITE:
                path, offset = text_at(0)
                flags = struct.unpack(">I", body[offset:offset + 4])[0]
                exists = os.path.exists(path)
                if not exists and not flags & FXF_CREAT:
                    raise FileNotFoundError(path)
                next_handle += 1
                handle = str(next_handle).encode()
                handles[handle] = [open(path, "w+b" if flags & FXF_TRUNC or not exists else "r+b"), None]
                send(HANDLE, u32(request) + string(handle))
            elif kind == WRITE:
                handle, offset = text_at(0)
                position = struct.unpack(">Q", body[offset:offset + 8])[0]
                size = struct.unpack(">I", body[offset + 8:offset + 12])[0]
                if write_limit is not None and position + size > write_limit:
                    status(request, FAILURE, "no space left on the test disk")
                    continue
                file = handles[handle.encode()][0]
                file.seek(position)
                file.write(body[offset + 12:offset + 12 + size])
                file.flush()
                status(request, OK)
            elif kind in (OPENDIR, OPEN):
                path, _ = text_at(0)
                info = os.stat(path)
                if stat.S_ISDIR(info.st_mode) != (kind == OPENDIR):
                    status(request, FAILURE, "not the kind asked for")
                    continue
                next_handle += 1
                handle = str(next_handle).encode()
                handles[handle] = [path, False] if kind == OPENDIR else [open(path, "rb"), None]
                send(HANDLE, u32(request) + string(handle))
            elif kind == READDIR:
                handle, _ = text_at(0)
                entry = handles[handle.encode()]
                if entry[1]:
                    status(request, EOF, "end of the listing")
                    continue
                entry[1] = True
                folder = entry[0]
                if mode == "packet-length":
                    stdout.write(u32(0xFFFFFF00) + bytes([NAME]) + u32(request) + u32(1))
                    stdout.flush()
                    continue
                if mode == "name-length":
                    send(NAME, u32(request) + u32(1) + u32(0x7FFFFFFF) + b"short")
                    continue
                names = sorted(os.listdir(folder))
                if mode == "names":
                    names = [".", "..", "../x", "a/b"] + names
                def info_of(name):
                    if name in (".", ".."):
                        return os.stat(folder)
                    if "/" in name:   # offered as a plain file, to tempt a careless client
                        return os.stat(__file__)
                    return os.lstat(os.path.join(folder, name))
                entries = b"".join(name_entry(n, info_of(n)) for n in names)
                send(NAME, u32(request) + u32(len(names)) + entries)
            elif kind == READ:
                handle, offset = text_at(0)
                position, size = struct.unpack(">QI", body[offset:offset + 12])
                if withhold_from is not None and position >= withhold_from:
                    continue
                if mode == "read-length":
                    stdout.write(u32(0xFFFFFF00) + bytes([DATA]) + u32(request) + u32(size))
                    stdout.flush()
                    continue
                file = handles[handle.encode()][0]
                file.seek(position)
                data = file.read(size)
                if data:
                    send(DATA, u32(request) + string(data))
                else:
                    status(request, EOF, "end of file")
            elif kind == FSTAT:
                handle, _ = text_at(0)
                send(ATTRS, u32(request) + attrs(os.fstat(handles[handle.encode()][0].fileno())))
            elif kind == CLOSE:
                handle, _ = text_at(0)
                entry = handles.pop(handle.encode(), None)
                if entry and entry[1] is None:
                    entry[0].close()
                status(request, OK)
            else:
                status(request, UNSUPPORTED, "not offered by the test server")
        except FileNotFoundError:
            status(request, NO_SUCH_FILE, "no such file")
        except (OSError, KeyError) as error:
            status(request, FAILURE, str(error))


if __name__ == "__main__":
    main()
