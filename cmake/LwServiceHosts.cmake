# The service's host names: build settings, all in this one place. The
# defaults are placeholders under the reserved ".invalid" domain, so a build
# that forgot to set them cannot reach anybody.
#
# The connector's run: its built-in site, edge and log-upload addresses
# (each replaceable at run time by its [v2] setting).
set(LW_SITE_HOST "www.lumenweft.invalid" CACHE STRING
    "Service web site host: site_url, and the release API under /connectorapi")
set(LW_EDGE_HOST "edge.lumenweft.invalid" CACHE STRING
    "Service edge host: bootstrap_url (credential exchange, pairing)")
set(LW_LOGS_HOST "logs.lumenweft.invalid" CACHE STRING
    "Service log-upload host: support_url (/support-upload)")
# Clock synchronisation (lwtime-sync); their required relation is described
# in libs/lwtime-sync/include/lw/timesync/service_hosts.hpp and checked by
# its tests.
set(LWTIME_SYNC_HOST "sync.lumenweft.invalid" CACHE STRING
    "Service sync host: centre of the sync namespace, host of the default endpoint 'anycast'")
set(LWTIME_WS_TIME_HOST "time.lumenweft.invalid" CACHE STRING
    "Service WebSocket time host, admitted by name into the sync namespace")
set(LWTIME_SECOND_SYNC_HOST "sync-fly.lumenweft.invalid" CACHE STRING
    "Service second sync host (default endpoint 'fly'); must lie outside the sync namespace")
set(LWTIME_CLIENT_CONFIG_HOST "config.lumenweft.invalid" CACHE STRING
    "Service host of the client-configuration document (/v1/client-config)")
