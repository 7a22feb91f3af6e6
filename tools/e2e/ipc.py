"""ipc.py -- System V segments and semaphores of a measured server, seen from the agent's side.

Reads the configuration block's version and the buckets' semaphore identifiers, holds a
bucket's semaphore (as an agent does while it consumes), writes a hostile configuration
block, and removes what a server left behind. Layout offsets match common/layout/records.h.
"""

import ctypes
import ctypes.util
import errno
import os
import re

CONFIG_INFO_SIZE = 310856
RESULT_STRUCT_SIZE = 4656
CONFIG_VERSION_OFFSET = 8
PARENT_PID_OFFSET = 310852
SEM_ID_OFFSET = 4652  # within a bucket

IPC_RMID = 0
IPC_STAT = 2
GETVAL = 12
SEM_UNDO = 0x1000
IPC_NOWAIT = 0o4000
SHM_RDONLY = 0o10000

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.semctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
_libc.semop.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
_libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
IPC_PRIVATE = 0
IPC_CREAT = 0o1000
SETVAL = 16


class _SemBuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short), ("sem_flg", ctypes.c_short)]


def _raise(call):
    err = ctypes.get_errno()
    raise OSError(err, "%s: %s" % (call, os.strerror(err)))


SHM_DEST = 0o1000  # in the mode: removed, still attached somewhere


def segment_size(shmid):
    """Size in bytes of segment `shmid`, or None when it is gone or already removed
    (and only kept by an attachment). Parsed from /proc."""
    with open("/proc/sysvipc/shm") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1]) == shmid:
                return None if int(fields[2], 8) & SHM_DEST else int(fields[3])
    return None


def segment_attachments(shmid):
    with open("/proc/sysvipc/shm") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1]) == shmid:
                return int(fields[6])
    return None


def semaphore_exists(semid):
    with open("/proc/sysvipc/sem") as table:
        next(table)
        return any(int(line.split()[1]) == semid for line in table)


def segment_perms(shmid):
    """{"uid", "gid", "mode"} of segment `shmid`, or None when it is gone."""
    with open("/proc/sysvipc/shm") as table:
        next(table)
        for line in table:
            f = line.split()
            if int(f[1]) == shmid:
                return {"uid": int(f[7]), "gid": int(f[8]), "mode": int(f[2], 8) & 0o777}
    return None


def semaphore_otime(semid):
    """The last semop time of set `semid` (0: never operated on), or None when gone."""
    with open("/proc/sysvipc/sem") as table:
        next(table)
        for line in table:
            f = line.split()
            if int(f[1]) == semid:
                return int(f[8])
    return None


def create_semaphore(mode=0o600):
    """A new set of one semaphore at 1, made by (and so owned by) the calling user."""
    semid = _libc.semget(IPC_PRIVATE, 1, IPC_CREAT | mode)
    if semid < 0:
        _raise("semget")
    _libc.semctl(semid, 0, SETVAL, 1)
    return semid


def create_segment(size, mode=0o600):
    """A new segment of `size` bytes, zeroed, made by (and so owned by) the calling user and
    process."""
    shmid = _libc.shmget(IPC_PRIVATE, size, IPC_CREAT | mode)
    if shmid < 0:
        _raise("shmget")
    return shmid


def remove_semaphore(semid):
    _libc.semctl(semid, 0, IPC_RMID)


def semaphore_value(semid):
    value = _libc.semctl(semid, 0, GETVAL)
    if value < 0:
        _raise("semctl(%d, GETVAL)" % semid)
    return value


class Segment:
    """An attachment of a measured server's segment; `buckets` from its size."""

    def __init__(self, shmid, writable=False):
        size = segment_size(shmid)
        if size is None:
            raise OSError(errno.EINVAL, "segment %d does not exist" % shmid)
        self.shmid = shmid
        self.buckets = (size - CONFIG_INFO_SIZE) // RESULT_STRUCT_SIZE
        address = _libc.shmat(shmid, None, 0 if writable else SHM_RDONLY)
        if address in (None, ctypes.c_void_p(-1).value):
            _raise("shmat(%d)" % shmid)
        self.address = address

    def close(self):
        if self.address:
            _libc.shmdt(self.address)
            self.address = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _int32(self, offset):
        return ctypes.c_int32.from_address(self.address + offset)

    @property
    def config_version(self):
        return self._int32(CONFIG_VERSION_OFFSET).value

    @property
    def parent_pid(self):
        return self._int32(PARENT_PID_OFFSET).value

    def sem_ids(self):
        return [self._int32(CONFIG_INFO_SIZE + b * RESULT_STRUCT_SIZE + SEM_ID_OFFSET).value
                for b in range(self.buckets)]

    GLOBAL_COUNTERS = ("connections", "requests", "bytesSent", "bytesReceived", "errors",
                       "aborted", "activeConnections", "status3xx", "status4xx", "status5xx")

    def bucket_globals(self, bucket):
        """The global counter block of one bucket, as it stands (nothing consumed)."""
        base = CONFIG_INFO_SIZE + bucket * RESULT_STRUCT_SIZE
        return {name: self._int32(base + 4 * i).value for i, name in enumerate(self.GLOBAL_COUNTERS)}

    def set_sem_id(self, bucket, semid):
        self._int32(CONFIG_INFO_SIZE + bucket * RESULT_STRUCT_SIZE + SEM_ID_OFFSET).value = semid

    def set_parent_pid(self, pid):
        self._int32(PARENT_PID_OFFSET).value = pid

    def write_config(self, data, version):
        """Overwrites the configuration block with `data` (padded/cut to the block),
        then stores `version`: what a broken or hostile agent could publish."""
        block = (bytes(data) + bytes(CONFIG_INFO_SIZE))[:CONFIG_INFO_SIZE]
        ctypes.memmove(self.address, block, CONFIG_INFO_SIZE)
        self._int32(CONFIG_VERSION_OFFSET).value = version


class BucketHold:
    """Takes a bucket's semaphore (SEM_UNDO, as the agent does) until released."""

    def __init__(self, semid):
        self.semid = semid
        take = _SemBuf(0, -1, SEM_UNDO)
        if _libc.semop(semid, ctypes.byref(take), 1) != 0:
            _raise("semop(%d, -1)" % semid)
        self.held = True

    def release(self):
        if self.held:
            give = _SemBuf(0, 1, SEM_UNDO)
            if _libc.semop(self.semid, ctypes.byref(give), 1) != 0:
                _raise("semop(%d, +1)" % self.semid)
            self.held = False


def read_registration(root, state_dir=None):
    """The Shmid= of "logs/.vostrel" under `root` (or ".vostrel" in the VOSTREL_STATE_DIR
    `state_dir`), or None."""
    path = os.path.join(state_dir, ".vostrel") if state_dir else os.path.join(root, "logs/.vostrel")
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r"Shmid=(\d+)", line)
                if m:
                    return int(m.group(1))
    except OSError:
        pass
    return None


def descriptor_shmids(agent_dir):
    """Shmid= values of every descriptor file in the agent directory."""
    found = {}
    config = os.path.join(agent_dir, "config")
    try:
        names = os.listdir(config)
    except OSError:
        return found
    for name in names:
        if not re.fullmatch(r"havrix\.\d+", name):
            continue
        try:
            with open(os.path.join(config, name), errors="replace") as f:
                m = re.search(r"^Shmid=(\d+)$", f.read(), re.M)
        except OSError:
            continue
        if m:
            found[name] = int(m.group(1))
    return found


def remove_segment(shmid):
    """Removes segment `shmid` and the semaphore sets its buckets name. Answers what was
    removed, so a test can tell that a server left objects behind."""
    removed = []
    if segment_size(shmid) is None:
        return removed
    try:
        with Segment(shmid) as seg:
            sems = seg.sem_ids()
    except OSError:
        sems = []
    for semid in sems:
        if semid > 0 and semaphore_exists(semid) and _libc.semctl(semid, 0, IPC_RMID) == 0:
            removed.append(("sem", semid))
    if _libc.shmctl(shmid, IPC_RMID, None) == 0:
        removed.append(("shm", shmid))
    return removed
