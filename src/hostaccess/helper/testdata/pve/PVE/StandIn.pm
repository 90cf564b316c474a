package PVE::StandIn;
# Shared by the stand-in modules: the state folder and the call log.
use strict;
use warnings;
use JSON::PP;

sub dir { return $ENV{TNVK_TEST_PVE} // die "TNVK_TEST_PVE is not set\n" }

sub json { return JSON::PP->new->canonical->allow_nonref }

sub logcall {
    my @parts = map { ref($_) ? json()->encode($_) : defined($_) ? $_ : '-' } @_;
    open(my $fh, '>>', dir() . '/calls.log') or die "calls.log: $!\n";
    print $fh join(' ', @parts), "\n";
    close $fh;
}

sub slurp {
    my ($path) = @_;
    open(my $fh, '<', $path) or return undef;
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

1;
