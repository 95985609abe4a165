#!/bin/sh
# Makes the seed corpora and the regression inputs of the fuzz targets from scratch (nothing is
# taken from any package): small songs, patch libraries made by mkpatchlib, configurations and
# preference files. Usage: fuzz/make_seeds.sh BUILD_DIR   (BUILD_DIR has tools' mkpatchlib)
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
python3 - "$here" <<'PY'
import os, struct, sys
here = sys.argv[1]
def put(kind, sub, name, data):
    d = os.path.join(here, sub, kind)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())
def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F)); v >>= 7
    return bytes(out)
def trk(events):
    return b'MTrk' + struct.pack('>I', len(events)) + events
def smf(tracks, fmt=1, div=96, ntracks=None):
    n = len(tracks) if ntracks is None else ntracks
    return b'MThd' + struct.pack('>IHHH', 6, fmt, n, div) + b''.join(trk(t) for t in tracks)
tempo = b'\x00\xff\x51\x03\x07\xa1\x20'
end = b'\x00\xff\x2f\x00'
notes = tempo + b'\x00\x90\x3c\x40' + vlq(96) + b'\x80\x3c\x00' + b'\x00\x3e\x40' + vlq(48) + b'\x3e\x00' + end
# Songs: the first byte picks the option set.
for opt in range(4):
    put('song', 'corpus', 'notes_opt%d' % opt, bytes([opt]) + smf([notes], fmt=0))
two = [tempo + b'\x00\xff\x58\x04\x03\x03\x18\x08' + b'\x00\xff\x03\x04Song' + end,
       b'\x00\xc0\x05\x00\xb0\x07\x64\x00\xe0\x00\x40\x00\xd0\x30' + b'\x10\x99\x24\x40\x10\x89\x24\x00'
       + b'\x00\xf0\x03\x7e\x7f\xf7' + b'\x00\xff\x01\x03abc' + b'\x00\xa0\x3c\x10' + end]
put('song', 'corpus', 'two_tracks', b'\x01' + smf(two))
put('song', 'corpus', 'ms_percussion', b'\x03' + smf([tempo + b'\x00\x9f\x24\x40\x10\x8f\x24\x00\x00\xcf\x01' + end], fmt=0))
put('song', 'corpus', 'junk_between_chunks', b'\x02' + smf([notes])[:22] + b'JUNK\x00\x00\x00\x02xx' + trk(notes)[0:0] + smf([notes])[14:])
# Regressions: each a fault a loader must survive.
put('song', 'regressions', 'five_byte_delta', b'\x00' + smf([tempo + b'\x88\x80\x80\x80\x00\x90\x3c\x40' + end], fmt=0))
put('song', 'regressions', 'header_shorter_than_14', b'\x00' + b'MThd\x00\x00\x00\x06\x00')
put('song', 'regressions', 'mthd_missing', b'\x00' + trk(notes))
put('song', 'regressions', 'track_cut_inside_event', b'\x01' + smf([notes])[:14 + 8 + 9])
put('song', 'regressions', 'sysex_longer_than_track', b'\x01' + smf([b'\x00\xf0\x7f\x01\x02'], fmt=0))
put('song', 'regressions', 'meta_longer_than_track', b'\x01' + smf([b'\x00\xff\x01\x8f\x7f\x41'], fmt=0))
put('song', 'regressions', 'track_length_past_file', b'\x00' + smf([notes], fmt=0)[:-3] .replace(struct.pack('>I', len(notes)), struct.pack('>I', 0x7fffffff), 1))
put('song', 'regressions', 'more_tracks_than_held', b'\x00' + smf([notes] * 40))
put('song', 'regressions', 'division_zero', b'\x00' + smf([notes], div=0))
put('song', 'regressions', 'tempo_zero', b'\x02' + smf([b'\x00\xff\x51\x03\x00\x00\x00\x00\x90\x3c\x40' + end], fmt=0))
put('song', 'regressions', 'data_before_any_status', b'\x01' + smf([b'\x00\x3c\x40' + end], fmt=0))
put('song', 'regressions', 'empty', b'')
put('song', 'regressions', 'option_byte_only', b'\x01')
# Driver configurations.
cap = '[[device]]\nclass = "midi"\nproduct = "Capture"\nbackend = "capture"\ncapture = "c.log"\nsmf = "c.mid"\n'
put('config', 'corpus', 'capture', cap)
put('config', 'corpus', 'two_classes', cap + '\n[[device]]\nclass = "wave"\nvendor = "V"\nproduct = "W"\npreference = 3\nmemreq = 512\nversion = 256\n')
put('config', 'corpus', 'library', cap + 'library = "C:PATCH.LIB"\ntimer_ticks = 5\nfail_open = false\n')
put('config', 'corpus', 'empty', '')
put('config', 'regressions', 'smf_name_of_300', cap.replace('"c.mid"', '"' + 'n' * 300 + '.mid"'))
put('config', 'regressions', 'crlf', cap.replace('\n', '\r\n'))
put('config', 'regressions', 'bad_values', '[[device]]\nclass = 7\npreference = -1\nmemreq = 99999999999\nchannels = []\n')
put('config', 'regressions', 'not_toml', '[[device\nx = ="')
# Preference state files.
put('prefs', 'corpus', 'two_devices', '# SKQ device preference levels: handle, level, product\n1 3 Capture\n2 5 Second\n')
put('prefs', 'corpus', 'empty', '')
put('prefs', 'regressions', 'crlf', '# levels\r\n1 3 Capture\r\n2 5 Second\r\n')
put('prefs', 'regressions', 'huge_and_negative', '1 99999999999999999999 Capture\n2 -7 Second\n70000 1 Capture\n')
put('prefs', 'regressions', 'no_product_no_newline', '1 3')
put('prefs', 'regressions', 'binary', bytes(range(256)))
# Patch libraries that no tool made.
put('patchlib', 'regressions', 'empty', b'')
put('patchlib', 'regressions', 'riff_only', b'RIFF\x04\x00\x00\x00krol')
put('patchlib', 'regressions', 'chunk_past_end', b'RIFF\xff\xff\xff\x7fkrolZSTR\xff\xff\xff\x7f')
# Command lines: the program, then an argument or SKQ_NAME=VALUE a line.
for name, lines in [
        ('tuneplay_song', ['tuneplay', 'song.mid']),
        ('tuneplay_options', ['tuneplay', 'song.mid', '-V9', '-P1', '/S3', 'K-2', 'T+50', 'Cchan.map', 'Mpatch.map', 'H', 'A-']),
        ('tuneplay_receive', ['tuneplay', 'song.mid', 'I', 'SKQ_KEYS=0:esc']),
        ('tuneplay_length', ['tuneplay', '--length', 'song.mid']),
        ('tuneplay_help', ['tuneplay', '--help']),
        ('tuneplay_usage_env', ['tuneplay', 'SKQ_DOS_MEMORY=93', 'SKQ_SCREEN=screen.txt', 'SKQ_OUTPUT=wav:out.wav']),
        ('tuneplay_keys', ['tuneplay', 'song', 'SKQ_KEYS=0.1:space 0.2:s 0.3:esc', 'SKQ_DOS_PATH=C:\\;D:\\', 'R0x7f']),
        ('devrank_list', ['devrank', 'L']),
        ('devrank_moves', ['devrank', '+', '-2', 'V1', '+0x2', 'SKQ_STATE=state']),
        ('devrank_version', ['devrank', '--version', 'SKQ_DRIVER_CONFIG=missing.toml']),
        ('mkpatchlib_desc', ['mkpatchlib', 'desc.txt', 'out.lib']),
        ('mkpatchlib_bank', ['mkpatchlib', '--pad', '70000', '--bank', 'bank.op2', 'FM.LIB']),
        ('render_list', ['skq-render', '-q', '--shard', '1/3', '--from-list', 'songs.txt', '-d', 'out']),
        ('render_options', ['skq-render', '--device=fm', '--rate=22050', '--gain', '0.5', '-j', '4', '-o', 'one.wav', 'song.mid']),
        ('render_stdin', ['skq-render', '--from-list=-', '-f', 'song.mid']),
]:
    put('cmdline', 'corpus', name, '\n'.join(lines))
# Command lines at the edges of the exit paths.
for name, lines in [
        ('dash_dash_alone', ['devrank', '--']),
        ('length_without_song', ['tuneplay', '--length']),
        ('length_after_song', ['tuneplay', 'song.mid', '--length', 'song.mid']),
        ('pad_without_number', ['mkpatchlib', '--pad']),
        ('render_value_missing', ['skq-render', 'song.mid', '-o']),
        ('render_list_of_nothing', ['skq-render', '--from-list', 'missing.txt']),
        ('dos_memory_too_small', ['tuneplay', 'song.mid', 'SKQ_DOS_MEMORY=92']),
        ('driver_config_missing', ['tuneplay', 'song.mid', 'SKQ_DRIVER_CONFIG=missing.toml']),
        ('no_lines', ['\x03']),
]:
    put('cmdline', 'regressions', name, '\n'.join(lines))
# Dictionaries.
os.makedirs(os.path.join(here, 'dict'), exist_ok=True)
with open(os.path.join(here, 'dict', 'song.dict'), 'w') as f:
    for i, tok in enumerate([b'MThd', b'MTrk', b'\x00\x00\x00\x06', b'\xff\x2f\x00', b'\xff\x51\x03',
                             b'\xff\x58\x04', b'\xff\x01', b'\xf0', b'\xf7', b'\x80', b'\x90', b'\xa0',
                             b'\xb0', b'\xc0', b'\xd0', b'\xe0', b'\x99', b'\x9f', b'\xfe', b'\x88\x80\x80\x80\x00']):
        f.write('t%d="%s"\n' % (i, ''.join('\\x%02x' % b for b in tok)))
with open(os.path.join(here, 'dict', 'patchlib.dict'), 'w') as f:
    for i, tok in enumerate([b'RIFF', b'krol', b'krop', b'ZSTR']):
        f.write('t%d="%s"\n' % (i, tok.decode()))
keys = 'backend board_id capture channels checks chip class cname cross fail_open fail_query features handle input input_script last_error library max memreq min output port preference product sample_size services smf soundfont table_tag timer_ticks tones vendor version volume'.split()
with open(os.path.join(here, 'dict', 'config.dict'), 'w') as f:
    for k in keys + ['[[device]]', 'midi', 'wave', 'capture', 'synth', 'fm', 'true', 'false', ' = ', '"']:
        f.write('"%s"\n' % k.replace('"', '\\"'))
with open(os.path.join(here, 'dict', 'prefs.dict'), 'w') as f:
    for k in ['#', ' ', '\\x0a', '\\x0d\\x0a', 'Capture', 'Second', '65535', '-1']:
        f.write('"%s"\n' % k)
with open(os.path.join(here, 'dict', 'cmdline.dict'), 'w') as f:
    for k in ['tuneplay', 'devrank', 'mkpatchlib', 'skq-render', '\\x0a', '-V9', '-P1', '-I', 'I', '-S', 'H', 'L', '-F', '-A-',
              'K+', 'R-', 'T-', '/', '-', '+', '?', 'V', 'M', 'C', 'Cchan.map', 'Mpatch.map', 'song.mid', 'song',
              '--length', '--help', '--version', '--bank', '--pad', '-h', '--', '0x', '0x1f', '010', '255', '65536',
              '-1', '4294967296', 'desc.txt', 'bank.op2', 'data.bin', 'songs.txt', 'out.lib', 'C:\\\\',
              '-o', '-d', '-j', '-q', '-f', '-V', '--device=', 'fm', 'synth', '--soundfont=', '--rate=', '--gain=',
              '--jobs=', '--shard=', '--from-list=', '--output=', '--directory=', '--force', '--quiet', '1/2',
              'SKQ_CLOCK=', 'SKQ_OUTPUT=', 'SKQ_SOUNDFONT=', 'SKQ_DRIVER_CONFIG=', 'SKQ_STATE=', 'SKQ_LOCK_DIR=',
              'SKQ_DOS_MEMORY=', 'SKQ_DRIVE_C=', 'SKQ_DRIVE_D=', 'SKQ_DOS_PATH=', 'SKQ_KEYS=', 'SKQ_SCREEN=',
              'virtual', 'real', 'none', 'auto', 'audio', 'wav:', 'wav:out.wav', '93', '640', '0:esc', '1.5:space',
              '0:s', ' ', ':', 'esc', 'enter', 'f10', 'driver.toml']:
        f.write('"%s"\n' % k.replace('"', '\\"'))
# Wavetable patches: small SoundFonts, after the byte that picks the block size.
def chunk(tag, body):
    return tag + struct.pack('<I', len(body)) + body + (b'\0' if len(body) % 2 else b'')
def lst(kind, *chunks):
    return chunk(b'LIST', kind + b''.join(chunks))
def name20(n):
    return n.ljust(20, b'\0')[:20]
def soundfont(presets, points):
    # presets: (name, program, bank, [key range or None per zone]); one instrument per zone,
    # each on the one sample.
    smpl = b''.join(struct.pack('<h', (i * 700) % 8000 - 4000) for i in range(points)) + b'\0' * 92
    phdr = pbag = pgen = inst = ibag = igen = b''
    pb = pg = ib = ig = ni = 0
    for pname, prog, bank, zones in presets:
        phdr += name20(pname) + struct.pack('<HHHIII', prog, bank, pb, 0, 0, 0)
        for keys in zones:
            pbag += struct.pack('<HH', pg, 0); pb += 1
            pgen += struct.pack('<HH', 41, ni); pg += 1
            inst += name20(b'inst') + struct.pack('<H', ib)
            ibag += struct.pack('<HH', ig, 0); ib += 1
            if keys:
                igen += struct.pack('<HBB', 43, keys[0], keys[1]); ig += 1
            igen += struct.pack('<HH', 54, 1) + struct.pack('<HH', 53, 0); ig += 2
            ni += 1
    phdr += name20(b'EOP') + struct.pack('<HHHIII', 0, 0, pb, 0, 0, 0)
    pbag += struct.pack('<HH', pg, 0); pgen += b'\0' * 4
    inst += name20(b'EOI') + struct.pack('<H', ib)
    ibag += struct.pack('<HH', ig, 0); igen += b'\0' * 4
    shdr = name20(b'wave') + struct.pack('<IIIIIBbHH', 0, points, 4, points - 4, 22050, 60, 0, 0, 1)
    shdr += name20(b'EOS') + b'\0' * 26
    body = (b'sfbk' + lst(b'INFO', chunk(b'ifil', struct.pack('<HH', 2, 1)), chunk(b'INAM', b'seed\0\0'))
            + lst(b'sdta', chunk(b'smpl', smpl))
            + lst(b'pdta', chunk(b'phdr', phdr), chunk(b'pbag', pbag), chunk(b'pmod', b'\0' * 10),
                  chunk(b'pgen', pgen), chunk(b'inst', inst), chunk(b'ibag', ibag),
                  chunk(b'imod', b'\0' * 10), chunk(b'igen', igen), chunk(b'shdr', shdr)))
    return chunk(b'RIFF', body)
put('wavetable', 'corpus', 'melodic', b'\x00' + soundfont([(b'Organ', 0, 0, [None])], 64))
put('wavetable', 'corpus', 'melodic_small_blocks',
    b'\x01' + soundfont([(b'Organ', 0, 0, [None, (60, 72)])], 200))
put('wavetable', 'corpus', 'drum_kits',
    b'\x02' + soundfont([(b'Standard', 0, 128, [(36, 36)]), (b'Power', 16, 128, [])], 48))
put('wavetable', 'regressions', 'block_size_only', b'\xff')
put('wavetable', 'regressions', 'riff_says_2_gib', b'\x01RIFF\xff\xff\xff\x7fsfbk')
PY
# Patch libraries made by the kit's own tool from small descriptions.
mkdir -p "$here/corpus/patchlib"
tmp=$(mktemp -d)
printf 'patch 0 hex 01 02 03\npatch 166 hex 03 04\n' >"$tmp/a.txt"
printf 'patch 128 hex 00\npatch 255 hex ff ee dd cc\npatch 60 hex 10 20 30 40 50 60\n' >"$tmp/b.txt"
"$build/mkpatchlib" "$tmp/a.txt" "$here/corpus/patchlib/two_patches" >/dev/null
"$build/mkpatchlib" "$tmp/b.txt" "$here/corpus/patchlib/three_patches" >/dev/null
rm -rf "$tmp"
