#!/bin/sh
# demo.sh -- the live demonstration (filled in by the end-to-end work).
echo "make demo will start the agent and Debian's Apache (event MPM) under the shim on"
echo "loopback, publish a small configuration, drive mixed traffic and show the live view."
