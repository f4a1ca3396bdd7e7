#!/bin/sh
# Runs the everything server over streamable HTTP on the port given first.
PORT=$1; export PORT; shift
node "$(dirname "$0")/../node_modules/@modelcontextprotocol/server-everything/dist/index.js" "$@"
