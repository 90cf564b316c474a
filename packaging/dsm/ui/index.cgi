#!/bin/sh
# DSM's web server runs this for every request under the app's path; the
# executable sees the CGI environment and works as the sign-on bridge.
exec /var/packages/tarnvik/target/bin/tarnvik
