#!/bin/sh
# A plugin that only waits.
exec /bin/sleep 100000
