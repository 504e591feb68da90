# Packages some tests load (lubridate, through recipes) ask for the time zone
# when they load; on a machine without systemd and without TZ, R's
# Sys.timezone() warns while finding it. Name one so that the test run is
# quiet everywhere.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
