package PVE::QemuServer::Monitor;
# Stand-in for the monitor: canned answers per VM and command. Commands that
# begin with "guest-" go to the guest agent, as in the real module.
use strict;
use warnings;
use PVE::StandIn;

sub mon_cmd {
    my ($vmid, $execute, %params) = @_;
    PVE::StandIn::logcall('mon_cmd', $vmid, $execute, \%params);
    my $kind = $execute =~ /^guest-/ ? 'qga' : 'qmp';
    my $base = PVE::StandIn::dir() . "/qmp/$vmid/$execute";
    if (defined(my $e = PVE::StandIn::slurp("$base.error"))) {
        $e =~ s/\s+$//;
        die "VM $vmid $kind command '$execute' failed - $e\n";
    }
    my $text = PVE::StandIn::slurp("$base.json")
        // die "VM $vmid $kind command '$execute' failed - The command $execute has not been found\n";
    return PVE::StandIn::json()->decode($text);
}

1;
