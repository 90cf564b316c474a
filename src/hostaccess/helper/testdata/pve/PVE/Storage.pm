package PVE::Storage;
# Stand-in for the storage layer: volumes are files in the state folder.
use strict;
use warnings;
use PVE::StandIn;

sub config {
    my $text = PVE::StandIn::slurp(PVE::StandIn::dir() . '/storage.json')
        // die "unable to read storage configuration\n";
    return PVE::StandIn::json()->decode($text);
}

sub storage_config {
    my ($cfg, $storeid) = @_;
    my $scfg = $cfg->{ids}{$storeid} or die "storage '$storeid' does not exist\n";
    return $scfg;
}

sub storage_default_format {
    my ($cfg, $storeid) = @_;
    my $scfg = storage_config($cfg, $storeid);
    my $fmt = $scfg->{format} // 'raw';
    return wantarray ? ($fmt, [$fmt]) : $fmt;
}

sub parse_volume_id {
    my ($volid) = @_;
    return ($1, $2) if $volid =~ m/^([a-z][a-z0-9\-\_\.]*[a-z0-9]):(.+)$/i;
    die "unable to parse volume ID '$volid'\n";
}

sub file_of {
    my ($volname) = @_;
    (my $f = $volname) =~ s{/}{_}g;
    return PVE::StandIn::dir() . "/images/$f";
}

sub activate_volumes {
    my ($cfg, $vollist) = @_;
    parse_volume_id($_) for @$vollist;
    PVE::StandIn::logcall('activate_volumes', @$vollist);
}

sub deactivate_volumes {
    my ($cfg, $vollist) = @_;
    PVE::StandIn::logcall('deactivate_volumes', @$vollist);
}

sub path {
    my ($cfg, $volid) = @_;
    my ($storeid, $volname) = parse_volume_id($volid);
    storage_config($cfg, $storeid);
    my $fail = PVE::StandIn::slurp(PVE::StandIn::dir() . '/fail-path') // '';
    $fail =~ s/\s+$//;
    die "unable to get path of '$volid'\n" if $fail ne '' && $fail eq $volname;
    my $path = file_of($volname);
    return wantarray ? ($path, undef, 'images') : $path;
}

sub vdisk_alloc {
    my ($cfg, $storeid, $vmid, $fmt, $name, $size) = @_;
    PVE::StandIn::logcall('vdisk_alloc', $storeid, $vmid, $fmt, $name, $size);
    my $scfg = storage_config($cfg, $storeid);
    die "unsupported format '$fmt'\n" if $fmt ne 'raw' && $fmt ne 'qcow2';
    my $ext = $fmt eq 'qcow2' ? '.qcow2' : '';
    my $dirstyle = $scfg->{type} eq 'dir';
    for (my $i = 0; ; $i++) {
        my $volname = $dirstyle ? "$vmid/vm-$vmid-disk-$i$ext" : "vm-$vmid-disk-$i";
        my $file = file_of($volname);
        next if -e $file;
        system('qemu-img', 'create', '-q', '-f', $fmt, $file, "${size}K") == 0
            or die "qemu-img create failed\n";
        return "$storeid:$volname";
    }
}

sub vdisk_free {
    my ($cfg, $volid) = @_;
    PVE::StandIn::logcall('vdisk_free', $volid);
    my (undef, $volname) = parse_volume_id($volid);
    unlink(file_of($volname)) or die "unable to free '$volid': $!\n";
}

1;
