# wine-server.sh WINESERVER WINE start|stop: the one wine server of a test
# run, for the prefix that WINEPREFIX names.
wineserver=$1
wine=$2
case $3 in
start)
    # A server that the build's test listing left behind ends on its own
    # within seconds; a persistent one then takes its place.
    "$wineserver" -w
    # Nothing in the background may hold the test's output open, or the
    # test never ends: neither the server nor wine's own services, which
    # the first program run under the server starts. They are started here,
    # by a program run with its output elsewhere, rather than by a test.
    "$wineserver" -p </dev/null >/dev/null 2>&1 || exit 1
    exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
stop)
    "$wineserver" -k 2>/dev/null
    "$wineserver" -w
    ;;
*)
    echo "usage: wine-server.sh WINESERVER WINE start|stop" >&2
    exit 2
    ;;
esac
