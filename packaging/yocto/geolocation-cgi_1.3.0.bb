# SPDX-License-Identifier: MIT
SUMMARY = "Web access to the device's geolocation record (CGI)"
DESCRIPTION = "get.cgi reads the geolocation record of the service com.kelm.GeoLocation1 on \
the system D-Bus as an XML document; set.cgi, a hard link to it, sets the record."
SECTION = "web"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=72abf05869505bdc88162bd5aa61a928"

# Put in where your layer takes the source from, and the commit of this release.
SRC_URI = "git://git.example.com/get-cgi.git;protocol=https;branch=main"
SRCREV = "0000000000000000000000000000000000000000"
S = "${WORKDIR}/git"

# base-passwd: the users for the chown below.
DEPENDS = "glib-2.0 base-passwd"
inherit cmake pkgconfig

# The resident mode: FastCGI requests served by one process. The program speaks FastCGI
# itself: no library to depend on.
PACKAGECONFIG ??= "fastcgi"
PACKAGECONFIG[fastcgi] = "-DGEO_FASTCGI=ON,-DGEO_FASTCGI=OFF"

# The user lighttpd or busybox httpd runs CGI programs as; www-data is in base-passwd.
GEO_WEB_USER ?= "www-data"
# The device's page, to serve as the web server's document root (the build's default, with a
# cgi-bin link in it to the programs): not poky lighttpd's /www/pages, which holds lighttpd's
# own index.html.
GEO_WWW_DIR ?= "${datadir}/${BPN}/www"

# The directory of the streams' lock files, under /run, made at every boot: by the tmpfiles line
# on a systemd image, by the initscripts' volatiles (populate-volatile.sh) on any other, which
# depends on initscripts for it (an image with busybox's init may come without them).
GEO_STREAM_SLOT_DIR ?= "/run/geolocation-cgi"

# Tests need GoogleTest, a bus, web servers and root: off, as is the default.
EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DGEO_CGI_DIR=${nonarch_libdir}/cgi-bin \
    -DGEO_WWW_DIR=${GEO_WWW_DIR} \
    -DGEO_WEB_USER=${GEO_WEB_USER} \
    -DGEO_STREAM_SLOT_DIR=${GEO_STREAM_SLOT_DIR} \
    -DGEO_DBUS_POLICY_DIR=${datadir}/dbus-1/system.d \
    -DCMAKE_INSTALL_DOCDIR=${docdir}/${BPN} \
    -DGEO_TMPFILES_DIR=${nonarch_libdir}/tmpfiles.d \
    -DGEO_INSTALL_TMPFILES=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)} \
    -DGEO_INSTALL_SYSTEMD_UNITS=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)} \
    -DGEO_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
"

# The store directory, in the image itself and owned by the web server's user, whatever the
# init system (sysvinit and busybox init have no tmpfiles; a read-only root cannot get it at
# boot). On a systemd image the tmpfiles line makes it again should it go missing.
do_install:append() {
    install -d -m 0755 ${D}${sysconfdir}/geolocation
    chown ${GEO_WEB_USER}:${GEO_WEB_USER} ${D}${sysconfdir}/geolocation
    if ${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'false', 'true', d)}; then
        install -d -m 0755 ${D}${sysconfdir}/default/volatiles
        echo "d ${GEO_WEB_USER} ${GEO_WEB_USER} 0700 ${GEO_STREAM_SLOT_DIR} none" \
            >${D}${sysconfdir}/default/volatiles/99_geolocation-cgi
        chmod 0644 ${D}${sysconfdir}/default/volatiles/99_geolocation-cgi
    fi
}

FILES:${PN} += " \
    ${nonarch_libdir}/cgi-bin \
    ${GEO_WWW_DIR} \
    ${datadir}/dbus-1/system.d \
    ${nonarch_libdir}/tmpfiles.d \
    ${systemd_system_unitdir} \
    ${sysconfdir}/geolocation \
    ${sysconfdir}/default/volatiles \
"
# The resident mode's socket unit is shipped, not enabled: the image's web server runs the
# programs as CGI unless it is set up for the socket (docs/install/resident.md).
RDEPENDS:${PN} += "base-passwd"
RDEPENDS:${PN} += "${@bb.utils.contains('DISTRO_FEATURES', 'systemd', '', 'initscripts', d)}"
RRECOMMENDS:${PN} += "dbus"
