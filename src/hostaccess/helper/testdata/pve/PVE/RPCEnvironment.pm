package PVE::RPCEnvironment;
# Stand-in for the worker tasks of Proxmox's RPC environment: fork_worker
# forks the task into a session of its own, sends its output to the task log
# and ends the log with "TASK OK" or "TASK ERROR: ..." as Proxmox does. Like
# the real init, init installs a SIGCHLD handler that reaps registered workers.
use strict;
use warnings;
use POSIX ();
use PVE::StandIn;

my $env;
my %workers;

sub init {
    my ($class, $type) = @_;
    die "already initialized" if $env;
    die "unknown environment type" if !$type || $type !~ m/^(cli|pub|priv|ha)$/;
    PVE::StandIn::logcall('init', $type);
    $SIG{CHLD} = sub {
        local ($!, $?);
        for my $pid (keys %workers) {
            delete $workers{$pid} if waitpid($pid, POSIX::WNOHANG()) == $pid;
        }
    };
    $env = bless { type => $type }, $class;
    return $env;
}

sub get { return $env // die "RPC environment not initialized" }

sub init_request { PVE::StandIn::logcall('init_request') }

sub set_user {
    my ($self, $user) = @_;
    PVE::StandIn::logcall('set_user', $user);
    $self->{user} = $user;
}

sub fork_worker {
    my ($self, $dtype, $id, $user, $function, $background) = @_;
    PVE::StandIn::logcall('fork_worker', $dtype, $id, $user, $background ? 1 : 0);
    my $dir = PVE::StandIn::dir() . '/tasks';
    mkdir $dir;
    pipe(my $r, my $w) or die "pipe: $!";
    my $cpid = fork() // die "unable to fork worker - $!";
    if (!$cpid) {
        # The worker names itself and hands its UPID to the parent, so both
        # agree on its start time even when the fork straddles a second.
        my $upid = sprintf('UPID:standin:%08X:00000000:%08X:%s:%s:%s:', $$, time(), $dtype, $id, $user);
        close $r;
        $SIG{INT} = $SIG{QUIT} = $SIG{TERM} = sub { die "received interrupt\n" };
        $SIG{CHLD} = $SIG{PIPE} = 'DEFAULT';
        POSIX::setsid();
        open(STDIN, '<', '/dev/null');
        (my $name = $upid) =~ s/[:@]/_/g;
        open(STDOUT, '>', "$dir/$name") or POSIX::_exit(1);
        open(STDERR, '>&', \*STDOUT);
        STDOUT->autoflush(1);
        print $w "$upid\n";
        close $w;
        eval { $function->($upid) };
        if (my $err = $@) {
            chomp $err;
            $err =~ s/\n/ /g;
            print "TASK ERROR: $err\n";
            POSIX::_exit(255);
        }
        print "TASK OK\n";
        POSIX::_exit(0);
    }
    close $w;
    my $upid = <$r>;
    close $r;
    die "got no worker upid - start worker failed\n" if !$upid;
    chomp $upid;
    $workers{$cpid} = 1;
    return $upid;
}

1;
