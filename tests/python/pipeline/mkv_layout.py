"""A small Matroska (EBML) reader for the header of a recording that may have
been cut off anywhere: it tells a whole header from a cut one, and a cut one
that is a clean prefix from bytes that do not fit together."""

import dataclasses

SEGMENT, CLUSTER = 0x18538067, 0x1F43B675
TRACKS, ATTACHMENTS, TAGS = 0x1654AE6B, 0x1941A469, 0x1254C367
VOID = 0xEC
# What a segment holds: seek head, info, tracks, chapters, cues, attachments,
# tags, clusters, Void and CRC-32. Anything else there is the leftover of
# another write (the tail of a longer header under a shorter one).
_SEGMENT_CHILDREN = {0x114D9B74, 0x1549A966, TRACKS, 0x1043A770, 0x1C53BB6B, ATTACHMENTS, TAGS, CLUSTER, VOID, 0xBF}
TRACK_ENTRY, TRACK_UID, TAG_TRACK_UID = 0xAE, 0x73C5, 0x63C5
# Masters below Tracks, Attachments and Tags, and every element they may hold.
_MASTERS = {TRACKS, TRACK_ENTRY, ATTACHMENTS, TAGS, 0x61A7, 0x7373, 0x63C0, 0x67C8, 0xE0}
_KNOWN = _MASTERS | {
    0xEC, 0xBF,  # Void, CRC-32
    0x466E, 0x4660, 0x465C, 0x46AE, 0x467E,  # file name, mime type, data, UID, description
    0x68CA, 0x63CA, 0x63C5, 0x63C6, 0x63C4, 0x63C9,  # targets
    0x45A3, 0x4487, 0x447A, 0x4484, 0x447B, 0x4485,  # tag name, string, language, default, binary
    # track entries: number, UID, type, flags, codec, name, language, lacing, video size and colour
    0xD7, TRACK_UID, 0x83, 0xB9, 0x88, 0x55AA, 0x9C, 0x86, 0x63A2, 0x536E, 0x22B59C, 0x22B59D,
    0x23E383, 0x55EE, 0xB0, 0xBA, 0x54B0, 0x54BA, 0x54B2, 0x2EB524, 0x55B0, 0x9A, 0x9D, 0x55AB,
    0x56AA, 0x56BB, 0x55B1, 0x55B2, 0x55B3, 0x55B4, 0x55B5, 0x55B6, 0x55B7, 0x55B8, 0x55B9, 0x55BA, 0x55BB,
}
FILE_DATA, TAG_NAME, TAG_STRING = 0x465C, 0x45A3, 0x4487


class Garbled(Exception):
    """Bytes that no writer of one header produced."""


def _vint(data: bytes, at: int, keep_marker: bool):
    """(value, length) of the variable-size integer at `at`; None past the end."""
    if at >= len(data):
        return None
    first = data[at]
    if first == 0:
        raise Garbled(f"no length marker at {at}")
    length = 9 - first.bit_length()
    if at + length > len(data):
        return None
    value = int.from_bytes(data[at:at + length], "big")
    if not keep_marker:
        value &= (1 << (7 * length)) - 1
    return value, length


def _element(data: bytes, at: int):
    """(id, start of the body, body size or None for unknown) of the element at `at`; None when cut."""
    head = _vint(data, at, keep_marker=True)
    if head is None:
        return None
    size = _vint(data, at + head[1], keep_marker=False)
    if size is None:
        return None
    unknown = size[0] == (1 << (7 * size[1])) - 1
    return head[0], at + head[1] + size[1], None if unknown else size[0]


@dataclasses.dataclass
class Header:
    whole: bool  # every element before the first cluster is in the file
    clusters: bool  # a cluster begins after it
    end: int  # where the first cluster begins, else how far the elements before it reach
    tags: dict  # tag name -> value, of the tags that are whole
    attachment: bytes  # the attached file's data, as far as the file holds it
    track_uids: set  # of the tracks
    tagged_track_uids: set  # that the tags name as their targets


def read_header(data: bytes) -> Header:
    """Walks the header; raises Garbled where the bytes do not fit together."""
    out = Header(whole=False, clusters=False, end=0, tags={}, attachment=b"", track_uids=set(),
                 tagged_track_uids=set())
    first = _element(data, 0)
    if first is None:
        return out
    if first[0] != 0x1A45DFA3:
        raise Garbled("no EBML header")
    at = first[1] + first[2]
    segment = _element(data, at)
    if segment is None:
        return out
    if segment[0] != SEGMENT:
        raise Garbled("no segment")
    at = segment[1]
    seen = set()
    while True:
        el = _element(data, at)
        if el is None:
            break
        ident, body, size = el
        if ident not in _SEGMENT_CHILDREN:
            raise Garbled(f"element {ident:#x} at {at} in the segment")
        if ident == CLUSTER:
            out.clusters = True
            break
        if size is None or body + size > len(data):
            if ident in (TRACKS, ATTACHMENTS, TAGS):
                _walk(data, body, len(data), out, cut=True)
            break
        if ident in (TRACKS, ATTACHMENTS, TAGS):
            _walk(data, body, body + size, out, cut=False)
        seen.add(ident)
        at = body + size
    out.end = min(at, len(data))
    out.whole = {0x1549A966, 0x1654AE6B, ATTACHMENTS, TAGS} <= seen
    return out


def _walk(data: bytes, at: int, end: int, out: Header, cut: bool, name=None):
    while at < end:
        el = _element(data, at)
        if el is None:
            if cut:
                return
            raise Garbled(f"element cut at {at} inside a whole parent")
        ident, body, size = el
        if ident not in _KNOWN or size is None:
            raise Garbled(f"element {ident:#x} at {at}")
        stop = body + size
        if stop > end and not cut:
            raise Garbled(f"element {ident:#x} at {at} runs past its parent")
        if ident == FILE_DATA:
            out.attachment = data[body:min(stop, len(data))]
        elif ident in _MASTERS:
            name = _walk(data, body, min(stop, end), out, cut=cut and stop > end, name=name)
        elif stop <= len(data):
            if ident in (TRACK_UID, TAG_TRACK_UID):
                uid = int.from_bytes(data[body:stop], "big")
                (out.track_uids if ident == TRACK_UID else out.tagged_track_uids).add(uid)
            elif ident == TAG_NAME:
                name = data[body:stop].decode("ascii")
            elif ident == TAG_STRING and name is not None:
                out.tags[name] = data[body:stop].decode("utf-8")
        at = stop
    return name


SEEK_HEAD, SEEK, SEEK_ID, SEEK_POSITION, CUES = 0x114D9B74, 0x4DBB, 0x53AB, 0x53AC, 0x1C53BB6B


def segment_start(data: bytes) -> int:
    """Where the segment's body begins: seek head positions count from there."""
    ebml = _element(data, 0)
    segment = _element(data, ebml[1] + ebml[2])
    if segment is None or segment[0] != SEGMENT:
        raise Garbled("no segment")
    return segment[1]


def seek_targets(data: bytes) -> dict[int, int]:
    """{element id: file offset} of the seek head's entries."""
    start = segment_start(data)
    head = _element(data, start)
    if head is None or head[0] != SEEK_HEAD:
        raise Garbled("the segment does not begin with a seek head")
    out, at, end = {}, head[1], head[1] + head[2]
    while at < end:
        ident, body, size = _element(data, at)
        if ident == SEEK:
            fields, inner = {}, body
            while inner < body + size:
                fid, fbody, fsize = _element(data, inner)
                fields[fid] = int.from_bytes(data[fbody:fbody + fsize], "big")
                inner = fbody + fsize
            out[fields[SEEK_ID]] = start + fields[SEEK_POSITION]
        at = body + size
    return out


def element_id_at(data: bytes, at: int) -> int | None:
    el = _element(data, at)
    return None if el is None else el[0]
