package PVE::Tools;
# Stand-in: the helper only needs the module to load.
use strict;
use warnings;
1;
