# The writer of the stand-in host's Linux guest: a stand-in for a database
# that logs. It appends records to segment files /data/wal/seg-NNNNNN.log,
# syncs every BATCH records and then reports "tnvk-writer: synced SEQ" on the
# console, so that whoever reads the console knows which records are durable.
#
# A record is one line: the sequence number in ten digits, a space, a payload
# of 20 to 60 letters and digits, a space, and the CRC-32 (as zlib computes
# it) of everything before that last space, in eight hexadecimal digits.
# Segment n holds records (n-1)*PER+1 to n*PER; only the newest KEEP segments
# are kept, so the disk never fills. At start the writer keeps the valid
# records of the newest segment, cuts off a torn last record (what a crash
# may leave) and goes on after them.
function crc32(s,    c, i, n) {
  c = 4294967295
  n = length(s)
  for (i = 1; i <= n; i++)
    c = xor(T[and(xor(c, ORD[substr(s, i, 1)]), 255)], rshift(c, 8))
  return xor(c, 4294967295)
}
function hex32(c) { return sprintf("%04x%04x", int(c / 65536), c % 65536) }
function body(seq) { return sprintf("%010d %s", seq, substr(ALPHA, seq % 53 + 1, 20 + seq % 41)) }
function valid(line,    n, b) {
  n = length(line)
  if (n < 10 + 1 + 20 + 1 + 8 || substr(line, n - 8, 1) != " ") return 0
  b = substr(line, 1, n - 9)
  return hex32(crc32(b)) == substr(line, n - 7)
}
# Without the leading zeros: busybox awk reads "000010" as octal.
function num(s) { sub(/^0+/, "", s); return s + 0 }
function segname(n) { return sprintf("%s/seg-%06d.log", DIR, n) }
function say(msg) { print "tnvk-writer: " msg > "/dev/console"; fflush("/dev/console") }
BEGIN {
  for (i = 0; i < 256; i++) {
    c = i
    for (k = 0; k < 8; k++) c = and(c, 1) ? xor(rshift(c, 1), 3988292384) : rshift(c, 1)
    T[i] = c
  }
  for (i = 32; i < 127; i++) ORD[sprintf("%c", i)] = i
  ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
  ALPHA = ALPHA ALPHA
  DIR = "/data/wal"; PER = 2000; KEEP = 8; BATCH = 8; PAUSE = 20000

  seg = 0
  cmd = "ls " DIR
  while ((cmd | getline name) > 0)
    if (name ~ /^seg-[0-9][0-9][0-9][0-9][0-9][0-9]\.log$/ && num(substr(name, 5, 6)) > seg) seg = num(substr(name, 5, 6))
  close(cmd)
  if (seg == 0) seg = 1
  file = segname(seg); count = 0; bytes = 0; torn = 0
  while ((getline line < file) > 0) {
    if (!valid(line) || num(substr(line, 1, 10)) != (seg - 1) * PER + count + 1) { torn = 1; break }
    count++; bytes += length(line) + 1
  }
  close(file)
  if (torn) {
    system("truncate -s " bytes " " file)
    say("dropped a torn record after record " ((seg - 1) * PER + count))
  }
  seq = (seg - 1) * PER + count
  if (count == PER) { seg++; file = segname(seg) }
  say("writing from record " (seq + 1))

  while (1) {
    for (k = 0; k < BATCH; k++) {
      seq++
      b = body(seq)
      print b " " hex32(crc32(b)) >> file
      if (seq % PER == 0) break
    }
    fflush(file)
    if (system("sync " file " && usleep " PAUSE) != 0) { say("sync failed; stopping"); exit 1 }
    say("synced " seq)
    if (seq % PER == 0) {
      close(file)
      seg++
      file = segname(seg)
      if (seg > KEEP) system("rm -f " segname(seg - KEEP))
    }
  }
}
