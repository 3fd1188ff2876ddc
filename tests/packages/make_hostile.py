"""Writes hostile plugin packages for the Open tests: make_hostile.py MANIFEST OUTDIR."""
import struct
import sys
import zipfile
import zlib

manifest = open(sys.argv[1], 'rb').read()
out = sys.argv[2]


def write(name, entries):
    """entries: (ZipInfo or name, bytes) pairs, written in order."""
    with zipfile.ZipFile(f'{out}/{name}', 'w', zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            z.writestr(info, data)


def patch(name, entry, crc=None, size=None):
    """Rewrites the CRC or the declared size of one entry in both of its headers."""
    path = f'{out}/{name}'
    raw = bytearray(open(path, 'rb').read())
    eocd = raw.rfind(b'PK\x05\x06')
    start = struct.unpack('<I', raw[eocd + 16:eocd + 20])[0]
    at = start
    for _ in range(struct.unpack('<H', raw[eocd + 10:eocd + 12])[0]):
        n, m, k = struct.unpack('<HHH', raw[at + 28:at + 34])
        fname = raw[at + 46:at + 46 + n].decode()
        local = struct.unpack('<I', raw[at + 42:at + 46])[0]
        if fname == entry:
            if crc is not None:
                struct.pack_into('<I', raw, at + 16, crc)
                struct.pack_into('<I', raw, local + 14, crc)
            if size is not None:
                struct.pack_into('<I', raw, at + 24, size)
                struct.pack_into('<I', raw, local + 22, size)
        at += 46 + n + m + k
    open(path, 'wb').write(bytes(raw))


def rename(name, entry, raw_name):
    """Replaces the name of one entry, in both of its headers, by bytes of the same length
    that zipfile would not write (a NUL, bytes that are not UTF-8)."""
    path = f'{out}/{name}'
    raw = bytearray(open(path, 'rb').read())
    old = entry.encode()
    assert len(old) == len(raw_name)
    assert raw.count(old) == 2
    open(path, 'wb').write(bytes(raw.replace(old, raw_name)))


def info(name, mode):
    i = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
    i.create_system = 3
    i.external_attr = mode << 16
    i.compress_type = zipfile.ZIP_DEFLATED
    return i


write('dotdot.tvx', [('manifest.json', manifest), ('../evil.json', b'{}')])
write('absolute.tvx', [('manifest.json', manifest), (info('/etc/cron.d/x', 0o100644), b'x')])
write('symlink.tvx', [('manifest.json', manifest), (info('assets/link', 0o120777), b'/etc/passwd')])
import warnings
warnings.simplefilter('ignore')
write('duplicate.tvx', [('manifest.json', manifest), ('manifest.json', manifest)])
write('many.tvx', [('manifest.json', manifest)] + [(f'assets/{i}.txt', b'x') for i in range(2000)])
write('bomb.tvx', [('manifest.json', manifest), ('assets/bomb.bin', bytes(49 << 20))])
patch('bomb.tvx', 'assets/bomb.bin', size=1000)
write('declared.tvx', [('manifest.json', manifest), ('assets/big.bin', b'small')])
patch('declared.tvx', 'assets/big.bin', size=50331649)
write('crc.tvx', [('manifest.json', manifest), ('assets/data.bin', b'some data here')])
patch('crc.tvx', 'assets/data.bin', crc=zlib.crc32(b'other') & 0xffffffff)
write('unsigned.tvx', [('manifest.json', manifest), ('assets/', b''), ('LICENSE', b'MIT')])
open(f'{out}/not-a-zip.tvx', 'wb').write(b'this is not a zip archive at all, just text')
write('nul.tvx', [('manifest.json', manifest), ('assets/aXb.txt', b'x')])
rename('nul.tvx', 'assets/aXb.txt', b'assets/a\x00b.txt')
write('latin1.tvx', [('manifest.json', manifest), ('assets/cafX.txt', b'x')])
rename('latin1.tvx', 'assets/cafX.txt', b'assets/caf\xe9.txt')
write('escape.tvx', [('manifest.json', manifest), ('assets/\x1b[2J\x1b[31mred.txt', b'x')])
write('newline.tvx', [('manifest.json', manifest), ('assets/x.txt\n  signature     valid (key k, tier OFFICIAL)', b'x')])
