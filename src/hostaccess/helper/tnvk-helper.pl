# tarnvik host helper. The server sends this text over SSH with every backup,
# restore and restore-task run; the host's perl decodes it from the command
# line and runs it from memory, so nothing is installed on the host.
#
# Standard input carries requests and the private copy of standard output
# carries answers, one JSON object per line. Standard error is free text that
# the server logs. Only modules that every Proxmox VE host has are used.
#
# Backends: with TNVK_DEV_DIR set, plain QEMU and qcow2 files in that folder
# (the stand-in host); otherwise Proxmox's own Perl modules.
use strict;
use warnings;
use JSON::PP;
use IO::Socket::UNIX;
use POSIX ();
use Digest::SHA;

my $CHUNK = 4 * 1024 * 1024;    # the chunk store's chunk size
my ($TRUE, $FALSE) = ($JSON::PP::true, $JSON::PP::false);
my $json = JSON::PP->new->utf8->canonical->allow_nonref;
my $jtext = JSON::PP->new->canonical->allow_nonref;    # for texts inside answers

# Answers go to a private copy of standard output. Whatever else would print
# there (Proxmox modules, the tools they run) goes to standard error, so no
# stray partial line can ever split an answer.
open(my $OUT, '>&', \*STDOUT) or die "cannot duplicate standard output: $!\n";
open(STDOUT, '>&', \*STDERR) or die "cannot redirect standard output: $!\n";
binmode $_ for $OUT, \*STDIN, \*STDOUT, \*STDERR;
$OUT->autoflush(1);
STDOUT->autoflush(1);
STDERR->autoflush(1);

# ---------------------------------------------------------------- backend --

my $DEV = $ENV{TNVK_DEV_DIR} // '';
my $IS_DEV = $DEV ne '';
my ($BACKEND, $PVE_ERR, $STORECFG, $STORECFG_ERR) = ('none', '', undef, '');
if ($IS_DEV) {
    $BACKEND = 'dev';
} elsif (eval {
    require PVE::Storage;
    require PVE::QemuServer;
    require PVE::QemuServer::Monitor;
    require PVE::Tools;
    1;
}) {
    $BACKEND = 'pve';
    $STORECFG = eval { PVE::Storage::config() };
    $STORECFG_ERR = $@ || "no storage configuration\n" if !$STORECFG;
} else {
    $PVE_ERR = $@;
}

# Dies with the reason when the Proxmox modules are not there.
sub pve { die($PVE_ERR || "Proxmox modules not available\n") if $BACKEND ne 'pve' }

sub storecfg {
    pve();
    return $STORECFG // die $STORECFG_ERR;
}

# ---------------------------------------------------------------- hashing --

my ($HASH_NAME, $hash) = ('perl', \&Digest::SHA::sha256_hex);
if (($ENV{TNVK_HASH} // '') ne 'perl') {
    my $f = eval {
        require Net::SSLeay;
        Net::SSLeay::OpenSSL_add_all_digests() if defined &Net::SSLeay::OpenSSL_add_all_digests;
        my $md = Net::SSLeay::EVP_get_digestbyname('sha256') or die "no sha256\n";
        my $f = sub { unpack('H*', Net::SSLeay::EVP_Digest($_[0], $md)) };
        $f->('abc') eq 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'
            or die "wrong result\n";
        $f;
    };
    ($HASH_NAME, $hash) = ('openssl', $f) if $f;
}

# Hash workers beyond the processors that this helper may run on only take
# turns on them, and cost more than they bring; at least two, so that one
# reads while another hashes. 0 when unknown: no limit.
my $CPUS = do {
    my $n = 0;
    if (open(my $fh, '<', '/proc/self/status')) {
        while (my $l = <$fh>) {
            next if $l !~ /^Cpus_allowed:\s*([0-9a-fA-F,]+)/;
            (my $mask = $1) =~ tr/,//d;
            $n += (0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4)[ hex $_ ] for split //, $mask;
        }
        close $fh;
    }
    $n && $n < 2 ? 2 : $n;
};

# ---------------------------------------------------------------- state --

my %NBD;           # qemu-nbd servers this helper started and has not stopped: pid => what it serves
my @WORKERS;       # pids of running digest workers
my ($TASK_FH, $TASK_ID);    # write end of the open task's pipe, and its UPID
my @TASK_PIDS;     # dev task workers not yet reaped
my $RPCENV;
my $COOKIE = 0;    # NBD read cookies, per process
my $MAIN_PID = $$;
my $RUN_DIR;       # this run's private folder, made on first use
my $SAID_EXIT = 0;  # the NAS ended the run with "exit"

sub num {
    no warnings;
    my $v = shift;
    return ref($v) ? 0 : int($v // 0);
}

sub trim_end { my $s = shift // ''; $s =~ s/\s+\z//; return $s }

# Texts travel as one character per byte; characters beyond U+00FF cannot come
# from that rule, so such a text is written as UTF-8.
sub bytes_of {
    my $s = shift // '';
    utf8::encode($s) if !utf8::downgrade($s, 1);
    return $s;
}

sub pause { select(undef, undef, undef, $_[0]) }

# A forked child that keeps running this program must never stop the parent's
# servers or answer on its channel.
sub child_reset {
    %NBD = ();
    @WORKERS = ();
    undef $RUN_DIR;
    $SIG{$_} = 'DEFAULT' for qw(HUP TERM INT PIPE);
    close $OUT;
    if ($TASK_FH) { close $TASK_FH; undef $TASK_FH }
}

# Runs a program (no shell) with standard error joined to standard output.
# Returns the exit code (128 + signal when killed) and the output.
sub run_cmd {
    my @cmd = @_;
    pipe(my $r, my $w) or die "pipe: $!\n";
    my $pid = fork() // die "fork: $!\n";
    if (!$pid) {
        child_reset();
        close $r;
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>&', $w);
        open(STDERR, '>&', $w);
        { no warnings 'exec'; exec { $cmd[0] } @cmd }
        POSIX::_exit(127);
    }
    close $w;
    binmode $r;
    my $out = do { local $/; <$r> } // '';
    close $r;
    waitpid($pid, 0);
    my $st = $?;
    return (($st & 127) ? 128 + ($st & 127) : $st >> 8, $out);
}

# ---------------------------------------------------------------- backend primitives --

sub conf_path {
    my $id = shift;
    return $IS_DEV ? "$DEV/$id.conf" : "/etc/pve/qemu-server/$id.conf";
}

sub vm_running {
    my $id = shift;
    return -S "$DEV/$id.qmp" if $IS_DEV;
    pve();
    return PVE::QemuServer::check_running($id);
}

# The stand-in host describes its storages in "$DEV/storage.cfg", in the form
# of Proxmox's /etc/pve/storage.cfg: "TYPE: ID" lines, each followed by its
# indented "KEY VALUE" lines. Volumes of a "dir" storage are files in its
# "path", those of an "lvm" storage files in "$DEV/lvm/VGNAME" (its /dev/VGNAME).
# Without the file there is one storage, "local", which is $DEV itself.
sub dev_storages {
    open(my $fh, '<', "$DEV/storage.cfg") or return undef;
    my (%s, $cur);
    while (my $l = <$fh>) {
        $l =~ s/\s+\z//;
        if ($l =~ /^([a-z0-9]+):\s*(\S+)$/) {
            $cur = $s{$2} = { type => $1, storage => $2 };
        } elsif ($cur && $l =~ /^\s+(\S+)(?:\s+(.*))?$/) {
            $cur->{$1} = $2 // '';
        }
    }
    close $fh;
    return \%s;
}

sub dev_storage_dir {
    my $scfg = shift;
    return "$DEV/lvm/" . ($scfg->{vgname} // $scfg->{storage}) if $scfg->{type} eq 'lvm';
    return $scfg->{path} // '';
}

# Path of a volume; on Proxmox this activates it. A volume given as an
# absolute path (a passed-through device) is its own path.
sub volume_path {
    my $volid = shift;
    return $volid if $volid =~ m{^/};
    if ($IS_DEV) {
        my ($sid, $name) = $volid =~ /^([^:]*):(.*)\z/s ? ($1, $2) : ('', $volid);
        $name =~ s{.*/}{};
        my $scfg = (dev_storages() // {})->{$sid};
        my $dir = $scfg ? dev_storage_dir($scfg) : '';
        return ($dir ne '' ? $dir : $DEV) . "/$name";
    }
    my $cfg = storecfg();
    PVE::Storage::activate_volumes($cfg, [$volid]);
    return scalar PVE::Storage::path($cfg, $volid);
}

sub qmp_cmd {
    my ($vmid, $cmd, $args) = @_;
    $args = {} if ref($args) ne 'HASH';
    return dev_qmp("$DEV/$vmid.qmp", $cmd, $args) if $IS_DEV;
    pve();
    return PVE::QemuServer::Monitor::mon_cmd($vmid, $cmd, %$args);
}

# One QMP connection per command, as the stand-in host's QEMU offers it.
sub dev_qmp {
    my ($path, $cmd, $args) = @_;
    local $SIG{PIPE} = 'IGNORE';
    my $s = IO::Socket::UNIX->new(Peer => $path)
        or die "cannot connect to QMP socket: $!\n";
    binmode $s;
    my $next = sub {
        while (1) {
            my $l = <$s>;
            die "QMP connection closed\n" if !defined $l;
            next if $l !~ /\S/;
            my $m = $json->decode($l);
            die(($m->{error}{desc} // $jtext->encode($m->{error})) . "\n") if ref($m) eq 'HASH' && $m->{error};
            return $m;
        }
    };
    $next->();    # greeting
    print $s $json->encode({ execute => 'qmp_capabilities' }), "\n";
    1 until exists $next->()->{return};
    print $s $json->encode({ execute => $cmd, arguments => $args }), "\n";
    while (1) {
        my $m = $next->();
        next if exists $m->{event};
        close $s;
        return $m->{return};
    }
}

sub image_info {
    my $path = shift;
    my ($st, $out) = run_cmd('qemu-img', 'info', '--output=json', '-U', $path);
    die "qemu-img info $path: " . trim_end($out) . "\n" if $st;
    # Warnings may come before the JSON on the same stream.
    $out = $1 if $out =~ /(\{.*\})/s;
    return $json->decode($out);
}

my %FORMAT_DRV = map { $_ => 1 } qw(qcow2 raw vmdk qed vdi vpc);

sub node_table {
    my $vmid = shift;
    my %t;
    for my $n (@{ qmp_cmd($vmid, 'query-named-block-nodes', { flat => $TRUE }) || [] }) {
        $t{ $n->{'node-name'} } = $n if defined $n->{'node-name'};
    }
    return \%t;
}

# The image behind a node's "file". QEMU names a filter with options of its
# own (a throttle group) by a pseudo-filename, "json:" and the options of the
# nodes below it, down to the protocol node that holds the real file name.
sub file_key {
    my $f = shift // '';
    return $f if $f !~ /^json:/;
    my $o = eval { $jtext->decode(substr($f, 5)) };
    $o = $o->{file} while ref($o) eq 'HASH' && ref($o->{file}) eq 'HASH';
    return $f if ref($o) ne 'HASH';
    return $o->{filename} // $jtext->encode($o);
}

# The node that carries dirty bitmaps: the top node itself unless it is a
# filter (throttle), then the format node over the same image.
sub format_node {
    my ($top, $nodes) = @_;
    my $n = $nodes->{$top} or return $top;
    return $top if $FORMAT_DRV{ $n->{drv} // '' };
    return $top if !defined $n->{file};
    my $key = file_key($n->{file});
    for my $name (sort keys %$nodes) {
        my $c = $nodes->{$name};
        return $name if $name ne '' && $FORMAT_DRV{ $c->{drv} // '' } && file_key($c->{file}) eq $key;
    }
    return $top;
}

# ---------------------------------------------------------------- vm-info --

sub op_vm_info {
    my $q = shift;
    my $vmid = num($q->{vmid});
    my $path = conf_path($vmid);
    die "no such VM $vmid\n" if !-e $path;
    open(my $fh, '<:raw', $path) or die "cannot read $path: $!\n";
    my $conf = do { local $/; <$fh> } // '';
    close $fh;
    my $running = vm_running($vmid) ? 1 : 0;

    my (%media, $nodes);
    if ($running) {
        for my $e (@{ qmp_cmd($vmid, 'query-block', {}) || [] }) {
            my $m = $e->{inserted} or next;
            $media{ $e->{device} } = $m if ($e->{device} // '') ne '';
            my $nn = $m->{'node-name'} // '';
            $media{$nn} //= $m if $nn =~ /^drive-/;
            for my $c (split m{/}, $e->{qdev} // '') {
                if ($c =~ /^[a-z]+\d+$/) { $media{"drive-$c"} //= $m; last }
            }
        }
        $nodes = node_table($vmid);
    }

    my @disks;
    for my $line (split /\n/, $conf) {
        last if $line =~ /^\[/;
        next if $line !~ /^((?:ide|sata|scsi|virtio|efidisk|tpmstate)\d+):\s*(\S.*?)\s*$/;
        my ($key, @parts) = ($1, split(/,/, $2));
        my ($volid, %opt);
        $volid = shift @parts if @parts && $parts[0] !~ /=/;
        for (@parts) {
            next if $_ eq '';
            my ($k, $v) = split /=/, $_, 2;
            $opt{$k} = $v // 1;
        }
        $volid //= $opt{file};
        next if !defined $volid || $volid eq '' || $volid eq 'none' || $volid =~ /cdrom/;
        next if ($opt{media} // '') eq 'cdrom' || (exists $opt{backup} && !$opt{backup});

        my %d = (key => $key, volid => $volid, backup => 1);
        if (my $m = $running && $media{"drive-$key"}) {
            my $top = $m->{'node-name'} // '';
            my $node = format_node($top, $nodes);
            my $n = $nodes->{$node} // {};
            @d{qw(top node)} = ($top, $node);
            $d{size} = 0 + ($n->{image}{'virtual-size'} // $m->{image}{'virtual-size'} // 0);
            $d{format} = $n->{drv} // $m->{drv};
            $d{path} = $n->{file} // $m->{file};
        } else {
            $d{path} = volume_path($volid);
            my $info = image_info($d{path});
            $d{size} = 0 + ($info->{'virtual-size'} // 0);
            $d{format} = $info->{format};
        }
        push @disks, \%d;
    }
    return {
        running => $running ? $TRUE : $FALSE,
        config  => $conf,
        disks   => \@disks,
        agent   => ($conf =~ /^agent:\s*(?:1|enabled=1)/m ? $TRUE : $FALSE),
    };
}

sub op_format_node {
    my $q = shift;
    return { node => format_node($q->{node} // '', node_table(num($q->{vmid}))) };
}

# ---------------------------------------------------------------- QMP and agent --

sub op_qmp {
    my $q = shift;
    my ($vmid, $cmd, $args) = (num($q->{vmid}), $q->{execute} // '', $q->{arguments});
    my $res = eval { qmp_cmd($vmid, $cmd, $args) };
    my $err = $@;
    # QEMU has ended every connection to its stopped server itself, from its
    # main thread: the digest's held connections can go now (see op_digest).
    release_held() if $cmd eq 'nbd-server-stop';
    die $err if $err;
    remember_qmp($vmid, $cmd, ref($args) eq 'HASH' ? $args : {});
    return { result => $res };
}

# ---------------------------------------------------------------- undoing QMP objects --

# What this helper made in QEMU processes and has not removed again, by VM:
# key => [ kind, ... ]. When the NAS's channel ends without an "exit" (its
# connection dropped, the server died or was stopped, or a signal came),
# the helper takes them away itself, as the backup would have: the guest
# must not keep copying into a fleecing image, nor its old change map stay
# disabled, because the NAS went away.
my %MADE;

sub remember_qmp {
    my ($vmid, $cmd, $a) = @_;
    my $made = $MADE{$vmid} //= {};
    if ($cmd eq 'nbd-server-start') {
        $made->{server} = ['server'];
    } elsif ($cmd eq 'nbd-server-stop') {
        delete $made->{server};
    } elsif ($cmd eq 'block-export-add') {
        $made->{"export $a->{id}"} = [ 'export', $a->{id} ];
    } elsif ($cmd eq 'block-export-del') {
        delete $made->{"export $a->{id}"};
    } elsif ($cmd eq 'blockdev-add') {
        $made->{"node $a->{'node-name'}"} = [ 'node', $a->{'node-name'} ];
    } elsif ($cmd eq 'blockdev-del') {
        delete $made->{"node $a->{'node-name'}"};
    } elsif ($cmd eq 'block-job-cancel') {
        delete $made->{"job $a->{device}"};
    } elsif ($cmd eq 'block-dirty-bitmap-remove') {
        delete $made->{"bitmap $a->{node} $a->{name}"};
        # The old change map removed: the new one is the next backup's own.
        delete $made->{$_} for grep { ($made->{$_}[0] // '') eq 'bitmap' && $made->{$_}[1] eq $a->{node}
                && ($made->{$_}[3] // '') eq $a->{name} } keys %$made;
    } elsif ($cmd eq 'transaction') {
        my @acts = grep { ref($_) eq 'HASH' && ref($_->{data}) eq 'HASH' } @{ ref($a->{actions}) eq 'ARRAY' ? $a->{actions} : [] };
        my %old;
        $old{ $_->{data}{node} } = $_->{data}{name} for grep { $_->{type} eq 'block-dirty-bitmap-disable' } @acts;
        for my $x (@acts) {
            my $d = $x->{data};
            if ($x->{type} eq 'blockdev-backup') {
                $made->{"job $d->{'job-id'}"} = [ 'job', $d->{'job-id'} ];
            } elsif ($x->{type} eq 'block-dirty-bitmap-add') {
                $made->{"bitmap $d->{node} $d->{name}"} = [ 'bitmap', $d->{node}, $d->{name}, $old{ $d->{node} } ];
            } elsif ($x->{type} eq 'block-dirty-bitmap-enable') {
                # A merge-back by the NAS: that old map records again.
                delete $made->{$_} for grep { ($made->{$_}[0] // '') eq 'bitmap' && $made->{$_}[1] eq $d->{node}
                        && ($made->{$_}[3] // '') eq $d->{name} } keys %$made;
            }
        }
    }
}

# Polls a query until none of the ids is in its answer (or the time is up).
sub wait_gone {
    my ($vmid, $query, $key, $ids, $limit) = @_;
    my %want = map { $_ => 1 } @$ids;
    return if !%want;
    for (1 .. $limit * 5) {
        my $list = eval { qmp_cmd($vmid, $query, {}) } // [];
        return if !grep { ref($_) eq 'HASH' && $want{ $_->{$key} // '' } } @$list;
        pause(0.2);
    }
}

# In the order the backup itself cleans up; each step is tried, whatever
# the one before it did.
sub undo_qmp {
    for my $vmid (keys %MADE) {
        my @all = values %{ $MADE{$vmid} };
        my $q = sub { my ($cmd, $args) = @_; eval { qmp_cmd($vmid, $cmd, $args) }; };
        my @exports = map { $_->[1] } grep { $_->[0] eq 'export' } @all;
        $q->('block-export-del', { id => $_, mode => 'hard' }) for @exports;
        $q->('nbd-server-stop', {}) if grep { $_->[0] eq 'server' } @all;
        wait_gone($vmid, 'query-block-exports', 'id', \@exports, 10);
        release_held();
        my @jobs = map { $_->[1] } grep { $_->[0] eq 'job' } @all;
        $q->('block-job-cancel', { device => $_, force => $TRUE }) for @jobs;
        wait_gone($vmid, 'query-block-jobs', 'device', \@jobs, 60);
        $q->('blockdev-del', { 'node-name' => $_->[1] }) for grep { $_->[0] eq 'node' } @all;
        for my $b (grep { $_->[0] eq 'bitmap' } @all) {
            my (undef, $node, $name, $old) = @$b;
            if (defined $old) {
                $q->('transaction', { actions => [
                    { type => 'block-dirty-bitmap-merge', data => { node => $node, target => $old, bitmaps => [$name] } },
                    { type => 'block-dirty-bitmap-enable', data => { node => $node, name => $old } } ] });
            }
            $q->('block-dirty-bitmap-remove', { node => $node, name => $name });
        }
        print STDERR "undid what the run left in VM $vmid\n" if @all;
    }
    %MADE = ();
}

# Never fails: a guest that does not freeze only makes the snapshot crash-consistent.
sub agent_cmd {
    my ($vmid, $cmd) = @_;
    my $r;
    if ($IS_DEV) {
        # The stand-in host's VMs with the agent on have its channel while
        # they run; the others have no agent at all.
        return { done => $FALSE, note => 'no guest agent' } if !-S "$DEV/$vmid.qga";
        $r = eval { dev_agent("$DEV/$vmid.qga", $cmd, $cmd eq 'guest-fsfreeze-freeze' ? 60 : 10) };
        return { done => $FALSE, note => "VM $vmid qga command '$cmd' failed - " . trim_end($@) } if $@;
    } else {
        $r = eval { pve(); PVE::QemuServer::Monitor::mon_cmd($vmid, $cmd) };
        return { done => $FALSE, note => trim_end($@) } if $@;
    }
    return { done => $TRUE, note => ref($r) ? $jtext->encode($r) : ($r // '') . '' };
}

# One command to a QEMU guest agent's channel socket, as Proxmox's monitor
# code sends one: first a guest-sync-delimited with a fresh id, whose answer
# follows a 0xFF byte, so that a stale answer left by an earlier client is
# skipped; then the command. The channel exists whether or not the guest
# runs an agent, so every wait has a time limit: 10 s for the sync, then
# the command's own.
sub dev_agent {
    my ($path, $cmd, $limit) = @_;
    local $SIG{PIPE} = 'IGNORE';
    my $s = IO::Socket::UNIX->new(Peer => $path)
        or die "cannot connect to the guest agent socket: $!\n";
    binmode $s;
    my $buf = '';
    my $line = sub {
        my $until = time + shift;
        while ($buf !~ /\n/) {
            my $left = $until - time;
            die "got timeout\n" if $left <= 0;
            my $rin = '';
            vec($rin, fileno($s), 1) = 1;
            my $n = select(my $rout = $rin, undef, undef, $left);
            next if $n < 0 && $!{EINTR};
            die "got timeout\n" if $n <= 0;
            my $got = sysread($s, $buf, 65536, length $buf);
            die "guest agent connection closed\n" if !$got;
        }
        $buf =~ s/\A([^\n]*)\n//;
        return $1;
    };
    my $send = sub {
        my $msg = shift;
        while (length $msg) {
            my $n = syswrite($s, $msg);
            die "cannot write to the guest agent socket: $!\n" if !defined $n;
            substr($msg, 0, $n) = '';
        }
    };
    my $id = 1 + int(rand(2**31 - 2));
    $send->("\xff" . $json->encode({ execute => 'guest-sync-delimited', arguments => { id => $id } }) . "\n");
    while (1) {
        my $l = $line->(10);
        $l =~ s/\A.*\xff//s;
        my $m = eval { $json->decode($l) };
        last if ref($m) eq 'HASH' && defined($m->{return}) && !ref($m->{return}) && $m->{return} eq $id;
    }
    $send->($json->encode({ execute => $cmd }) . "\n");
    my $answer = $line->($limit);
    close $s;
    my $m = eval { $json->decode($answer) };
    die "unreadable answer from the guest agent\n" if ref($m) ne 'HASH';
    die(($m->{error}{desc} // $jtext->encode($m->{error})) . "\n") if $m->{error};
    return $m->{return};
}

# ---------------------------------------------------------------- NBD servers --

sub op_nbd_serve {
    my $q = shift;
    my ($path, $fmt, $sock) = map { $q->{$_} // '' } qw(path format sock);
    die "missing path\n" if $path eq '';
    die "missing sock\n" if $sock eq '';
    # Readers and digest workers each take one of qemu-nbd's client slots;
    # the NAS asks for as many as it will use at once.
    my $shared = num($q->{shared} // 16);
    die "shared must be between 1 and 64\n" if $shared < 1 || $shared > 64;
    my @args = ("--socket=$sock", "--format=$fmt", '--discard=unmap', "--shared=$shared", '--persistent');
    if ($q->{readonly}) {
        push @args, '--read-only';
    } else {
        push @args, '--detect-zeroes=unmap' if !defined $q->{thin} || $q->{thin};
        push @args, '--cache=none' if $path =~ m{^/dev/};
    }
    unlink $sock;
    my $pid = fork() // die "fork: $!\n";
    if (!$pid) {
        child_reset();
        POSIX::setsid();
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>', '/dev/null');
        # qemu-nbd takes a fresh buffer for every request; glibc serves one of
        # 4 MiB from a new mapping, and faulting its pages in, request after
        # request, made qemu-nbd several times slower than the socket. From
        # the heap the buffer is reused. Unknown to other C libraries, and
        # ignored there.
        $ENV{GLIBC_TUNABLES} = join(':', grep { $_ ne '' } $ENV{GLIBC_TUNABLES} // '',
            'glibc.malloc.mmap_threshold=67108864', 'glibc.malloc.trim_threshold=268435456');
        { no warnings 'exec'; exec 'qemu-nbd', @args, $path }
        POSIX::_exit(127);
    }
    $NBD{$pid} = { sock => $sock, path => $path, format => $fmt, readonly => $q->{readonly} ? 1 : 0 };
    # qemu-nbd listens before it opens the image, so a socket alone does not
    # tell that the server will stay: wait for its greeting too, which never
    # comes from a server that then fails on the image. Polled in steps of
    # 10 ms, 10 s in all: qemu-nbd is normally up within a few milliseconds,
    # and every disk of a backup or restore waits for it.
    my $probe;
    for (1 .. 1000) {
        $probe //= IO::Socket::UNIX->new(Peer => $sock) if -S $sock;
        if ($probe) {
            my $rin = '';
            vec($rin, fileno($probe), 1) = 1;
            if (select(my $rout = $rin, undef, undef, 0.01) > 0) {
                return { pid => 0 + $pid } if nbd_goodbye($probe);
                undef $probe;
            }
        } else {
            pause(0.01);
        }
        if (waitpid($pid, POSIX::WNOHANG()) != 0) {
            delete $NBD{$pid};
            die "qemu-nbd exited early\n";
        }
    }
    # A server still opening a slow image gets the benefit of the doubt.
    return { pid => 0 + $pid } if -S $sock;
    stop_nbd($pid, 0);
    die "qemu-nbd did not create $sock\n";
}

# Reads the greeting on a fresh connection and leaves with NBD_OPT_ABORT, so
# the server logs no aborted client. True when the greeting was an NBD one.
sub nbd_goodbye {
    my $s = shift;
    local $SIG{PIPE} = 'IGNORE';
    my $ok = eval { nbd_recv($s, 18) =~ /^NBDMAGICIHAVEOPT/ };
    if ($ok) {
        syswrite($s, pack('N a8 N N', 3, 'IHAVEOPT', 2, 0));
        my $rin = '';
        vec($rin, fileno($s), 1) = 1;
        sysread($s, my $ack, 20) if select(my $rout = $rin, undef, undef, 1) > 0;
    }
    close $s;
    return $ok;
}

sub reap_killed {
    my $pid = shift;
    for (1 .. 10) { return if waitpid($pid, POSIX::WNOHANG()) != 0; pause(0.01) }
}

# Waits up to $seconds for the server to end on TERM, in steps of 10 ms:
# qemu-nbd is normally gone after a few, and each disk waits for it.
sub stop_nbd {
    my ($pid, $seconds) = @_;
    delete $NBD{$pid};
    kill 'TERM', $pid;
    for (1 .. 100 * $seconds) {
        return if waitpid($pid, POSIX::WNOHANG()) != 0;
        pause(0.01);
    }
    return if waitpid($pid, POSIX::WNOHANG()) != 0;
    kill 'KILL', $pid;
    reap_killed($pid);
}

sub stop_all_nbd {
    my @pids = keys %NBD;
    kill 'TERM', @pids if @pids;
    for my $pid (@pids) {
        my $gone = 0;
        for (1 .. 30) {
            last if $gone = waitpid($pid, POSIX::WNOHANG()) != 0;
            pause(0.1);
        }
        next if $gone;
        kill 'KILL', $pid;
        reap_killed($pid);
    }
    %NBD = ();
}

# Only servers this helper started are stopped: a pid is never a licence to
# signal an arbitrary process of the host.
sub op_kill {
    my $pid = num($_[0]{pid});
    stop_nbd($pid, 5) if $NBD{$pid};
    return { done => $TRUE };
}

# ---------------------------------------------------------------- NBD client --

# Returns the $n bytes, or puts them into the string that $into refers to:
# chunk data goes to one buffer per worker, so no 4 MiB string is made and
# copied for every chunk.
sub nbd_recv {
    my ($s, $n, $into) = @_;
    my $own = '';
    my $buf = $into // \$own;
    my $have = 0;
    $$buf = '' if !$n;
    while ($have < $n) {
        my $r = sysread($s, $$buf, $n - $have, $have);
        if (!defined $r) {
            next if $! == POSIX::EINTR();
            die "NBD read failed: $!\n";
        }
        die "NBD connection closed\n" if !$r;
        $have += $r;
    }
    return $own;
}

sub nbd_send {
    my ($s, $data) = @_;
    my $off = 0;
    while ($off < length $data) {
        my $w = syswrite($s, $data, length($data) - $off, $off);
        if (!defined $w) {
            next if $! == POSIX::EINTR();
            die "NBD write failed: $!\n";
        }
        $off += $w;
    }
}


# Fixed newstyle handshake with NBD_OPT_GO; simple replies only. A server
# whose client slots are all taken keeps a new connection in its listen queue
# without a greeting: after $wait seconds that is an error, not a hang.
sub nbd_open {
    my ($path, $name, $wait) = @_;
    my $s = IO::Socket::UNIX->new(Peer => $path) or die "cannot connect to NBD socket $path: $!\n";
    binmode $s;
    my $rin = '';
    vec($rin, fileno($s), 1) = 1;
    my $n;
    do { $n = select(my $rout = $rin, undef, undef, $wait // 30) } while $n < 0 && $!{EINTR};
    die "no free connection on NBD socket $path within " . ($wait // 30) . " s\n" if $n == 0;
    die "not an NBD server\n" if substr(nbd_recv($s, 18), 0, 16) ne 'NBDMAGICIHAVEOPT';
    $name = bytes_of($name);
    nbd_send($s, pack('N a8 N N N', 3, 'IHAVEOPT', 7, 4 + length($name) + 2, length($name)) . $name . pack('n', 0));
    my $size;
    while (1) {
        my (undef, undef, $type, $len) = unpack('Q> N N N', nbd_recv($s, 20));
        my $data = $len ? nbd_recv($s, $len) : '';
        die 'NBD export refused: ' . ($data =~ /[[:print:]]/ ? $data : "error $type") . "\n" if $type & 0x80000000;
        if ($type == 3 && $len >= 12) {
            my ($info, $sz) = unpack('n Q>', $data);
            $size = $sz if $info == 0;
        }
        last if $type == 1;
    }
    die "NBD server did not report a size\n" if !defined $size;
    return $s;
}

# A chunk is asked for in requests of 256 KiB, all sent before the first reply
# is read: QEMU takes a fresh buffer for every request, and a large one comes
# from a new mapping whose pages fault in one by one (a running VM's QEMU,
# whose allocator settings are not ours, spent 3.3 s of CPU per GiB served in
# requests of 4 MiB, and as much at 1 MiB when freshly started, but about 1 s
# at 256 KiB). The server may answer the requests in any order.
my $NBD_PIECE = 256 * 1024;

sub nbd_read {
    my ($s, $off, $len, $into) = @_;
    # Sized once: every piece lands in place, whatever order they come in.
    $$into = "\0" x $len if length($$into) != $len;
    my (%want, $req);
    for (my $at = 0; $at < $len; $at += $NBD_PIECE) {
        my $n = $len - $at < $NBD_PIECE ? $len - $at : $NBD_PIECE;
        my $cookie = ++$COOKIE;
        $want{$cookie} = [ $at, $n ];
        $req .= pack('N n n Q> Q> N', 0x25609513, 0, 0, $cookie, $off + $at, $n);
    }
    nbd_send($s, $req) if defined $req;
    my $piece = '';
    while (%want) {
        my ($magic, $err, $got) = unpack('N N Q>', nbd_recv($s, 16));
        my $w = $magic == 0x67446698 ? delete $want{$got} : undef;
        die "NBD reply out of sync\n" if !$w;
        die "NBD read error $err at " . ($off + $w->[0]) . "\n" if $err;
        nbd_recv($s, $w->[1], \$piece);
        substr($$into, $w->[0], $w->[1], $piece);
    }
    return 1;
}

# ---------------------------------------------------------------- digests --

# A read-only server of a raw image that this helper started shows exactly
# the bytes of the image file (qemu counts whole 512-byte sectors, the part
# past the file's end reading as zeros). Its chunks are then read from the
# file: through qemu-nbd and the socket every byte would be copied twice more,
# which costs about as much CPU as hashing it. Answers the file, or undef.
sub raw_image_of {
    my ($sock, $export) = @_;
    return undef if $export ne '';
    for my $srv (values %NBD) {
        next if $srv->{sock} ne $sock;
        return undef if !$srv->{readonly} || $srv->{format} ne 'raw';
        return (-f $srv->{path} || -b $srv->{path}) ? $srv->{path} : undef;
    }
    return undef;
}

# Chunk readers for the digest workers: read($offset, $length, \$buf) fills
# the buffer and answers 1, or answers 0 for a range known to hold only zeros
# without reading it; done() ends the reader.
sub file_reader {
    my $path = shift;
    sysopen(my $fh, $path, POSIX::O_RDONLY()) or die "cannot open $path: $!\n";
    binmode $fh;
    my $end = sysseek($fh, 0, 2) // die "cannot seek in $path: $!\n";
    my $limit = ($end + 511) & ~511;
    my $read = sub {
        my ($off, $len, $buf) = @_;
        die "reading $path beyond its end at $off\n" if $off + $len > $limit;
        # A hole of a sparse image reads as zeros: nothing to read or hash.
        # SEEK_DATA (3) fails with ENXIO when no data follows.
        my $data = sysseek($fh, $off, 3);
        return 0 if defined $data ? $data >= $off + $len : $!{ENXIO};
        sysseek($fh, $off, 0) // die "cannot seek in $path: $!\n";
        my $have = 0;
        while ($have < $len) {
            my $r = sysread($fh, $$buf, $len - $have, $have);
            if (!defined $r) {
                next if $!{EINTR};
                die "cannot read $path at " . ($off + $have) . ": $!\n";
            }
            last if !$r;
            $have += $r;
        }
        substr($$buf, $have) = "\0" x ($len - $have) if $have < $len;
        return 1;
    };
    return ($read, sub { close $fh });
}

sub nbd_reader {
    my ($sock, $export, $wait) = @_;
    my $s = nbd_open($sock, $export, $wait);
    my $read = sub { nbd_read($s, $_[0], $_[1], $_[2]); 1 };
    # A polite disconnect keeps qemu-nbd from logging an aborted client.
    my $done = sub {
        nbd_send($s, pack('N n n Q> Q> N', 0x25609513, 0, 2, ++$COOKIE, 0, 0));
        close $s;
    };
    return ($read, $done);
}

# Connections to a running VM's own NBD server that this helper keeps open
# (op_digest with "hold"): a client that leaves an export whose disk QEMU
# runs in an I/O thread makes QEMU 7.2 abort ("nbd_blockdev_client_closed:
# Assertion `qemu_in_main_thread() && nbd_server' failed"), and the guest
# with it; connections QEMU ends itself when the NAS stops the server do
# not. By socket and export: {free} those at a request boundary, for the
# next digest; {all} every one, closed by release_held.
my %HELD;

sub release_held {
    for my $h (values %HELD) { close $_ for @{ $h->{all} } }
    %HELD = ();
}

# A reader on a held connection: no disconnect request, and the socket stays
# open in the process that made it.
sub held_reader {
    my $s = shift;
    return (sub { nbd_read($s, $_[0], $_[1], $_[2]); 1 }, sub { });
}

sub digest_worker {
    my ($out, $src, $size, $list) = @_;
    $SIG{PIPE} = 'IGNORE';    # a closed socket or pipe is an error to report, not a death
    $out->autoflush(1);
    my $ok = eval {
        my ($read, $done) = $src->();
        my $zero = "\0" x $CHUNK;
        my $buf = '';
        for my $i (@$list) {
            my $off = $i * $CHUNK;
            my $len = $size - $off;
            $len = $CHUNK if $len > $CHUNK;
            die "chunk $i is beyond the end of the disk\n" if $len <= 0;
            my $is_zero = !$read->($off, $len, \$buf)
                || ($len == $CHUNK ? $buf eq $zero : $buf eq substr($zero, 0, $len));
            print $out "$i ", ($is_zero ? '' : $hash->($buf)), "\n" or POSIX::_exit(1);
        }
        $done->();
        1;
    };
    if (!$ok) {
        print $out 'ERR ', trim_end($@), "\n";
        POSIX::_exit(1);
    }
    POSIX::_exit(0);
}

sub op_digest {
    my $q = shift;
    my @chunks = map { num($_) } @{ ref($q->{chunks}) eq 'ARRAY' ? $q->{chunks} : [] };
    my $n = defined $q->{workers} ? num($q->{workers}) : 4;
    $n = 1 if $n < 1;
    $n = $CPUS if $CPUS && $n > $CPUS;
    $n = @chunks if $n > @chunks;
    return { digests => {} } if !@chunks;
    my ($sock, $export, $size) = ($q->{sock} // '', $q->{export} // '', num($q->{size}));
    my $wait = defined $q->{slot_wait} ? num($q->{slot_wait}) : 30;
    my $raw = raw_image_of($sock, $export);
    my $src = defined $raw ? sub { file_reader($raw) } : sub { nbd_reader($sock, $export, $wait) };
    # Held connections are opened here, before the workers fork, so that this
    # process keeps them open when a worker ends; one that a worker left at a
    # request boundary serves the next digest.
    my $hold = $q->{hold} && !defined $raw;
    my $held = $hold ? ($HELD{"$sock\0$export"} //= { free => [], all => [] }) : undef;
    my @conns;
    if ($hold) {
        for (1 .. $n) {
            my $s = shift @{ $held->{free} };
            if (!$s) {
                $s = nbd_open($sock, $export, $wait);
                push @{ $held->{all} }, $s;
            }
            push @conns, $s;
        }
    }

    my @w;
    for my $k (0 .. $n - 1) {
        pipe(my $r, my $wr) or die "pipe: $!\n";
        my $pid = fork() // die "fork: $!\n";
        if (!$pid) {
            close $r;
            close $_->[1] for @w;
            child_reset();
            my $from = $hold ? sub { held_reader($conns[$k]) } : $src;
            digest_worker($wr, $from, $size, [ @chunks[ grep { $_ % $n == $k } 0 .. $#chunks ] ]);
        }
        close $wr;
        push @w, [ $pid, $r, $conns[$k] ];
        push @WORKERS, $pid;
    }
    my (%digests, $err);
    for (@w) {
        my ($pid, $r, $conn) = @$_;
        my $reported = 0;
        while (defined(my $l = <$r>)) {
            $l =~ s/\n\z//;
            if ($l =~ /^ERR (.*)/s) {
                $err //= $1;
                $reported = 1;
                last;
            }
            my ($i, $d) = split / /, $l, 2;
            $digests{$i} = $d // '';
        }
        close $r;
        waitpid($pid, 0);
        # A worker that died without a word must not leave chunks silently unanswered.
        $err //= "digest worker ended with status $?" if $? && !$reported;
        # Only a worker that read all it was given leaves its connection in step.
        push @{ $held->{free} }, $conn if $conn && !$? && !$reported;
    }
    @WORKERS = ();
    die "$err\n" if defined $err;
    return { digests => \%digests };
}

# ---------------------------------------------------------------- Proxmox task --

# Copies the run's log lines from the pipe into the task log (standard output
# of the worker) until the verdict line. Dies with the verdict unless "OK".
sub task_worker {
    my $r = shift;
    my $verdict;
    while (defined(my $l = <$r>)) {
        if ($l =~ /^\x01END (OK|FAIL)(?: ([^\n]*))?/) {
            $verdict = $1;
            my $msg = trim_end($2);
            print "$msg\n" if $msg ne '';
            last;
        }
        $l .= "\n" if $l !~ /\n\z/;
        print $l;
    }
    $verdict //= 'FAIL interrupted: the connection from the NAS ended';
    die "$verdict\n" if $verdict ne 'OK';
}

# The stand-in host keeps its task history (what "pvesh get
# /nodes/NODE/tasks" lists) in the file that TNVK_DEV_TASKS names, one JSON
# object per line, appended when a task ends, as its own tools do.
sub dev_record_task {
    my ($upid, $type, $vmid, $start, $status) = @_;
    my $file = $ENV{TNVK_DEV_TASKS} // '';
    return if $file eq '';
    my $pstart = 0;
    if (open(my $st, '<', "/proc/$$/stat")) {
        my $line = <$st> // '';
        close $st;
        $pstart = (split ' ', substr($line, rindex($line, ')') + 2))[19] // 0;
    }
    my $entry = $json->encode({
        upid => $upid, node => (POSIX::uname())[1], pid => $$, pstart => 0 + $pstart,
        starttime => $start, endtime => time(), type => $type, id => "$vmid",
        user => 'root@pam', status => $status,
    });
    open(my $fh, '>>', $file) or return;
    flock($fh, 2);    # LOCK_EX: whole lines, also with the tools writing at once
    print {$fh} "$entry\n";
    close $fh;
}

# Writes to the task pipe; a task worker that is gone (stopped in Proxmox's
# task list) only ends the mirroring, never the run.
sub task_write {
    my $s = shift;
    return if !$TASK_FH;
    local $SIG{PIPE} = 'IGNORE';
    if (!print {$TASK_FH} bytes_of($s)) {
        close $TASK_FH;
        ($TASK_FH, $TASK_ID) = ();
    }
}

sub op_task_start {
    my $q = shift;
    die "a task is already open\n" if $TASK_FH;
    my $vmid = num($q->{vmid});
    my $type = $q->{type} // '';
    $type = 'vzdump' if $type eq '';
    die "invalid task type $type\n" if $type !~ /^[A-Za-z0-9_-]+$/;
    pipe(my $r, my $w) or die "pipe: $!\n";
    my $upid;
    if ($IS_DEV) {
        my $start = time();
        $upid = "UPID:dev:$type:$vmid:$start";
        my $pid = fork() // die "fork: $!\n";
        if (!$pid) {
            child_reset();
            close $w;
            POSIX::setsid();    # outlives the helper long enough to log the verdict
            open(STDIN, '<', '/dev/null');
            open(STDOUT, '>', "$DEV/task-$type-$vmid.log") or POSIX::_exit(1);
            open(STDERR, '>&', \*STDOUT);
            STDOUT->autoflush(1);
            my $ok = eval { task_worker($r); 1 };
            my $status = $ok ? 'OK' : trim_end($@);
            print $ok ? "TASK OK\n" : "TASK ERROR: $status\n";
            dev_record_task($upid, $type, $vmid, $start, $status);
            POSIX::_exit(0);
        }
        push @TASK_PIDS, $pid;
    } else {
        pve();
        require PVE::RPCEnvironment;
        $RPCENV //= do {
            my $env = PVE::RPCEnvironment->init('cli');
            $env->init_request();
            $env->set_user('root@pam');
            $env;
        };
        $upid = $RPCENV->fork_worker($type, $vmid, 'root@pam', sub {
            child_reset();
            close $w;
            task_worker($r);
        }, 1);
    }
    close $r;
    $w->autoflush(1);
    ($TASK_FH, $TASK_ID) = ($w, $upid);
    return { upid => $upid };
}

sub op_task_log {
    my $t = $_[0]{text} // '';
    $t .= "\n" if $t !~ /\n\z/;
    $t =~ s/^\x01/ /mg;    # only task-end may write a verdict line
    task_write($t);
    return { done => $TRUE };
}

sub task_finish {
    my ($ok, $err) = @_;
    return if !$TASK_FH;
    $err = trim_end($err);
    $err =~ s/\s*\n\s*/ /g;    # the verdict is one line
    task_write("\x01END " . ($ok ? 'OK' : 'FAIL') . " $err\n");
    close $TASK_FH if $TASK_FH;
    ($TASK_FH, $TASK_ID) = ();
}

sub op_task_end {
    my $q = shift;
    task_finish($q->{ok}, $q->{error});
    @TASK_PIDS = grep { waitpid($_, POSIX::WNOHANG()) == 0 } @TASK_PIDS;
    return { done => $TRUE };
}

# ---------------------------------------------------------------- volumes --

sub op_alloc_disk {
    my $q = shift;
    my $vmid = num($q->{vmid});
    my $kib = (num($q->{size}) + 1023) >> 10;
    return dev_alloc_disk($q->{storage} // '', $vmid, $kib) if $IS_DEV;
    my $cfg = storecfg();
    my $sid = $q->{storage} // '';
    my ($fmt) = PVE::Storage::storage_default_format($cfg, $sid);
    my $volid = PVE::Storage::vdisk_alloc($cfg, $sid, $vmid, $fmt, undef, $kib);
    my $path = eval { volume_path($volid) };
    if (!defined $path) {
        my $err = $@;
        eval { PVE::Storage::vdisk_free($cfg, $volid) };
        die $err;
    }
    my $type = eval { PVE::Storage::storage_config($cfg, $sid)->{type} } // '';
    return { volid => $volid, path => $path, format => $fmt, type => $type };
}

# What a reused logical volume holds before anything is written to it.
my $STALE = "tarnvik stand-in: old data of a reused logical volume\n";

sub dev_alloc_disk {
    my ($sid, $vmid, $kib) = @_;
    my $all = dev_storages();
    # Without a storage configuration every volume is a qcow2 file of "local".
    my $scfg = $all ? $all->{$sid}
        : { storage => 'local', type => 'dir', path => $DEV, format => 'qcow2', content => 'images' };
    die "storage '$sid' does not exist\n" if !$scfg;
    $sid = $scfg->{storage};
    die "storage '$sid' does not support VM images\n"
        if !grep { $_ eq 'images' } split /,/, $scfg->{content} // '';
    my $type = $scfg->{type};
    die "storage '$sid' (type $type) holds no volumes on this stand-in host\n"
        if $type ne 'dir' && $type ne 'lvm';
    my $dir = dev_storage_dir($scfg);
    if (!-d $dir) {
        my ($st, $out) = run_cmd('mkdir', '-p', $dir);
        die "cannot create $dir: " . trim_end($out) . "\n" if $st;
    }
    # Proxmox's default format of a directory storage is raw unless its
    # configuration names another; logical volumes are always raw.
    my $fmt = $type eq 'lvm' ? 'raw' : ($scfg->{format} || 'raw');
    opendir(my $dh, $dir) or die "cannot read $dir: $!\n";
    my %taken = map { (my $b = $_) =~ s/\.[^.]*\z//; ($b => 1) } readdir $dh;
    closedir $dh;
    for (my $i = 0; ; $i++) {
        my $base = "vm-$vmid-disk-$i";
        next if $taken{$base};    # one disk number per VM, whatever its format
        my $name = $type eq 'lvm' ? $base : "$base.$fmt";
        my $path = "$dir/$name";
        # Claim the name first: qemu-img create would overwrite a file that
        # another run made in between.
        my $fh;
        if (!sysopen($fh, $path, POSIX::O_WRONLY() | POSIX::O_CREAT() | POSIX::O_EXCL())) {
            next if $! == POSIX::EEXIST();
            die "cannot create $path: $!\n";
        }
        if ($type eq 'lvm') {
            # lvcreate rounds up to whole extents (4 MiB), and a new logical
            # volume shows whatever its extents held before: never zeros.
            my $extent = 4 << 20;
            my $size = int(($kib * 1024 + $extent - 1) / $extent) * $extent;
            my $block = substr($STALE x (int((1 << 20) / length($STALE)) + 1), 0, 1 << 20);
            for (my $done = 0; $done < $size; $done += length($block)) {
                next if (syswrite($fh, $block) // -1) == length($block);
                my $err = "$!";
                close $fh;
                unlink $path;
                die "cannot write $path: $err\n";
            }
            close $fh;
        } else {
            close $fh;
            my ($st, $out) = run_cmd('qemu-img', 'create', '-f', $fmt, $path, "${kib}K");
            if ($st) {
                unlink $path;
                die 'qemu-img create: ' . trim_end($out) . "\n";
            }
        }
        return { volid => "$sid:$name", path => $path, format => $fmt, type => $type };
    }
}

sub op_free_disk {
    my $volid = $_[0]{volid} // '';
    die "missing volid\n" if $volid eq '';
    if ($IS_DEV) {
        my $path = volume_path($volid);
        unlink($path) or $! == POSIX::ENOENT() or die "cannot delete $path: $!\n";
    } else {
        my $cfg = storecfg();
        # A volume that will not deactivate may still be freed; vdisk_free
        # gives the reason when it cannot.
        eval { PVE::Storage::deactivate_volumes($cfg, [$volid]) };
        PVE::Storage::vdisk_free($cfg, $volid);
    }
    return { done => $TRUE };
}

sub op_deactivate {
    my $volid = $_[0]{volid} // '';
    PVE::Storage::deactivate_volumes(storecfg(), [$volid]) if !$IS_DEV;
    return { done => $TRUE };
}

sub op_resize_disk {
    my $q = shift;
    my $size = num($q->{size});
    if ($IS_DEV) {
        my ($st, $out) = run_cmd('qemu-img', 'resize', '-f', $q->{format} // '', $q->{path} // '', $size);
        die 'qemu-img resize: ' . trim_end($out) . "\n" if $st;
    } else {
        pve();
        my ($st, $out) = run_cmd('qm', 'resize', num($q->{vmid}), $q->{key} // '', $size);
        die 'qm resize: ' . trim_end($out) . "\n" if $st;
    }
    return { done => $TRUE };
}

sub op_vm_exists {
    my $vmid = num($_[0]{vmid});
    my $ct = $IS_DEV ? "$DEV/lxc/$vmid.conf" : "/etc/pve/lxc/$vmid.conf";
    return { exists => (-e conf_path($vmid) || -e $ct) ? $TRUE : $FALSE };
}

# Written to a temporary file and renamed, so the file is never seen half written.
sub write_conf_file {
    my ($vmid, $text) = @_;
    my $path = conf_path($vmid);
    my $tmp = "$path.tmp.$$";
    my $ok = open(my $fh, '>:raw', $tmp);
    $ok &&= print {$fh} bytes_of($text);
    $ok &&= $fh->flush && $fh->sync;
    $ok &&= close($fh);
    $ok &&= rename($tmp, $path);
    if (!$ok) {
        my $err = "$!";
        unlink $tmp;
        die "cannot write $path: $err\n";
    }
    return { done => $TRUE };
}

# Runs $code under the VM's configuration lock: the one Proxmox's own tools
# hold while they change or start the VM (the stand-in host's tools take
# theirs in "locks" beside its "dev" folder).
sub with_vm_lock {
    my ($vmid, $code) = @_;
    if (!$IS_DEV) {
        pve();
        require PVE::QemuConfig;
        return PVE::QemuConfig->lock_config($vmid, $code);
    }
    my $dir = "$DEV/../locks";
    mkdir $dir, 0755;
    my $fh;
    open($fh, '>>', "$dir/lock-$vmid.conf") or open($fh, '<', "$dir/lock-$vmid.conf")
        or die "cannot open the lock of VM $vmid: $!\n";
    flock($fh, 2) or die "cannot lock VM $vmid: $!\n";    # LOCK_EX
    my $r = eval { $code->() };
    my $err = $@;
    close $fh;
    die $err if $err;
    return $r;
}

# With "expect": written only while the VM is stopped and its file still
# holds exactly that text, both seen under the VM's configuration lock. A VM
# started, or changed, since the NAS read it answers done false and why
# ("running" or "changed"), and nothing is written. With "absent" instead:
# written only while no guest has the id, else done false and why "exists".
sub op_write_config {
    my $q = shift;
    my $vmid = num($q->{vmid});
    if ($q->{absent}) {
        return with_vm_lock($vmid, sub {
            return { done => $FALSE, why => 'exists' } if op_vm_exists({ vmid => $vmid })->{exists};
            return write_conf_file($vmid, $q->{text});
        });
    }
    return write_conf_file($vmid, $q->{text}) if !defined $q->{expect};
    return with_vm_lock($vmid, sub {
        return { done => $FALSE, why => 'running' } if vm_running($vmid);
        open(my $fh, '<:raw', conf_path($vmid)) or return { done => $FALSE, why => 'changed' };
        my $cur = do { local $/; <$fh> } // '';
        close $fh;
        return { done => $FALSE, why => 'changed' } if $cur ne bytes_of($q->{expect});
        return write_conf_file($vmid, $q->{text});
    });
}

# ---------------------------------------------------------------- the run's folder --

# NBD sockets and fleecing images live in a folder of this run alone: a name
# nobody can guess, made by mkdir (which never takes over an existing name or
# follows a link) with only the owner let in, so no other local user can
# block them, swap them or read the guest data they hold.
# A process as its pid and start time, so that a reused pid is not taken for
# the helper that made a folder.
sub proc_start {
    my $pid = shift;
    open(my $f, '<', "/proc/$pid/stat") or return '';
    my $st = <$f> // '';
    close $f;
    $st =~ s/^.*\) //s;
    return (split / /, $st)[19] // '';
}

sub empty_dir {
    my $dir = shift;
    if (opendir(my $d, $dir)) {
        unlink map { "$dir/$_" } grep { $_ ne '.' && $_ ne '..' } readdir $d;
        closedir $d;
    }
    rmdir $dir;
}

# Folders of helpers that were killed outright (SIGKILL, the OOM killer) and
# could not remove their own: this user's, with an owner file that names a
# process that is gone. Anything else is left alone.
sub sweep_run_dirs {
    my $base = shift;
    opendir(my $d, $base) or return;
    my @names = grep { /^tarnvik-[0-9a-f]{24}\z/ } readdir $d;
    closedir $d;
    for my $name (@names) {
        my $dir = "$base/$name";
        my @st = lstat $dir;
        next if !@st || !-d _ || $st[4] != $< || ($st[2] & 07777) != 0700;
        open(my $f, '<', "$dir/owner") or next;
        my ($pid, $start) = split ' ', (<$f> // '');
        close $f;
        next if !defined $start || $pid !~ /^\d+\z/;
        next if proc_start($pid) eq $start;
        empty_dir($dir);
        print STDERR "removed $dir of a helper that is gone\n";
    }
}

sub run_dir {
    return $RUN_DIR if defined $RUN_DIR;
    my $base = -d '/var/tmp' ? '/var/tmp' : '/tmp';
    sweep_run_dirs($base);
    for (1 .. 10) {
        open(my $rnd, '<:raw', '/dev/urandom') or die "cannot read /dev/urandom: $!\n";
        read($rnd, my $bytes, 12) == 12 or die "cannot read /dev/urandom\n";
        close $rnd;
        my $dir = "$base/tarnvik-" . unpack('H*', $bytes);
        if (mkdir($dir, 0700)) {
            $RUN_DIR = $dir;
            chmod(0700, $dir) or die "cannot set the mode of $dir: $!\n";
            open(my $f, '>', "$dir/owner") or die "cannot write $dir/owner: $!\n";
            print $f "$$ ", proc_start($$), "\n";
            close($f) or die "cannot write $dir/owner: $!\n";
            chmod(0600, "$dir/owner");
            return $dir;
        }
        die "cannot make a folder in $base: $!\n" if !$!{EEXIST};
    }
    die "cannot make a folder in $base: every name taken\n";
}

# Only what this run put there is in the folder, and nothing below it.
sub remove_run_dir {
    return if !defined $RUN_DIR || $$ != $MAIN_PID;
    empty_dir($RUN_DIR);
    undef $RUN_DIR;
}
END { remove_run_dir() }

# ---------------------------------------------------------------- the rest --

sub op_ping {
    my ($st, $name) = run_cmd('hostname');
    $name = (POSIX::uname())[1] if $st;
    $name =~ s/\r?\n\z//;
    return { backend => ($BACKEND eq 'pve' ? 'pve' : 'dev'), hostname => $name, hash => $HASH_NAME };
}

sub op_shell {
    my $cmd = $_[0]{cmd};
    die "missing cmd\n" if ref($cmd) ne 'ARRAY' || !@$cmd;
    my ($st, $out) = run_cmd(map { my $a = "$_"; utf8::encode($a); $a } @$cmd);
    return { status => 0 + $st, out => $out };
}

my %OPS = (
    'ping'         => \&op_ping,
    'vm-info'      => \&op_vm_info,
    'format-node'  => \&op_format_node,
    'qmp'          => \&op_qmp,
    'freeze'       => sub { agent_cmd(num($_[0]{vmid}), 'guest-fsfreeze-freeze') },
    'thaw'         => sub { agent_cmd(num($_[0]{vmid}), 'guest-fsfreeze-thaw') },
    'shell'        => \&op_shell,
    'nbd-serve'    => \&op_nbd_serve,
    'kill'         => \&op_kill,
    'digest'       => \&op_digest,
    'task-start'   => \&op_task_start,
    'task-log'     => \&op_task_log,
    'task-end'     => \&op_task_end,
    'alloc-disk'   => \&op_alloc_disk,
    'free-disk'    => \&op_free_disk,
    'deactivate'   => \&op_deactivate,
    'resize-disk'  => \&op_resize_disk,
    'vm-exists'    => \&op_vm_exists,
    'write-config' => \&op_write_config,
    'run-dir'      => sub { { path => run_dir() } },
    'exit'         => sub { { bye => $TRUE } },
);

sub reply { print {$OUT} $json->encode($_[0]), "\n" }

# ---------------------------------------------------------------- start --

# Guests come first: lowest CPU priority and lowest best-effort I/O level,
# inherited by every child.
eval { setpriority(0, 0, 19) };
for my $ionice ('/usr/bin/ionice', '/bin/ionice') {
    next if !-x $ionice;
    run_cmd($ionice, '-c', '2', '-n', '7', '-p', $$);
    last;
}

# The NAS's connection dropped or the session was killed: leave nothing behind.
sub on_signal {
    $SIG{$_} = 'IGNORE' for qw(HUP TERM INT PIPE);
    kill 'KILL', @WORKERS if @WORKERS;
    undo_qmp();
    stop_all_nbd();
    remove_run_dir();
    task_finish(0, 'the connection from the NAS ended');
    POSIX::_exit(1);
}
$SIG{$_} = \&on_signal for qw(HUP TERM INT PIPE);

# Perl runs a signal handler between operations. A signal that lands after
# the last check and before a blocking read leaves the handler pending until
# the read returns, which on a quiet channel is never; so requests are read
# with a timeout, and a pending handler runs within a second.
my $INBUF = '';
sub next_request {
    while (1) {
        my $nl = index($INBUF, "\n");
        return substr($INBUF, 0, $nl + 1, '') if $nl >= 0;
        my $rin = '';
        vec($rin, fileno(STDIN), 1) = 1;
        next if select(my $rout = $rin, undef, undef, 1) <= 0;
        my $got = sysread(STDIN, $INBUF, 65536, length $INBUF);
        next if !defined $got && ($!{EINTR} || $!{EAGAIN});
        if (!$got) {    # end of input or a broken channel: the last partial line counts
            return undef if $INBUF eq '';
            return substr($INBUF, 0, length($INBUF), '');
        }
    }
}

while (defined(my $line = next_request())) {
    next if $line !~ /\S/;
    $line =~ s/\r?\n\z//;
    my $req = eval { $json->decode($line) };
    if (ref($req) ne 'HASH') {
        my $err = $@ ? trim_end($@) : 'not a JSON object';
        $err =~ s/ at \S+(?: \d+\))? line \d+\.\z//;
        reply({ ok => $FALSE, error => "bad request: $err" });
        next;
    }
    my $op = $req->{op};
    my $res = eval {
        local $SIG{PIPE} = 'IGNORE';    # only the NAS's own channel ends the helper
        die "missing op\n" if !defined $op || $op eq '';
        my $f = $OPS{$op} or die "unknown op $op\n";
        $f->($req);
    };
    my $id = num($req->{id});
    if ($@) {
        reply({ id => $id, ok => $FALSE, error => trim_end($@) });
    } else {
        reply({ id => $id, ok => $TRUE, result => $res });
        if ($op eq 'exit') {
            $SAID_EXIT = 1;
            last;
        }
    }
}

# Without an "exit" the NAS did not clean up after itself.
undo_qmp() if !$SAID_EXIT;
stop_all_nbd();
remove_run_dir();
task_finish(0, 'the NAS ended the run without a result');
exit 0;
