package PVE::QemuServer;
# Stand-in: which VMs run is listed in the state folder.
use strict;
use warnings;
use PVE::StandIn;

sub check_running {
    my ($vmid) = @_;
    my $list = PVE::StandIn::slurp(PVE::StandIn::dir() . '/running') // '';
    return (grep { $_ eq $vmid } split(/\s+/, $list)) ? 4242 : undef;
}

1;
