# SPDX-License-Identifier: MIT
################################################################################
#
# geolocation-cgi
#
################################################################################

GEOLOCATION_CGI_VERSION = 1.3.0
# Put in where your tree takes the release tarball from.
GEOLOCATION_CGI_SITE = https://git.example.com/get-cgi/releases/download/v$(GEOLOCATION_CGI_VERSION)
GEOLOCATION_CGI_SOURCE = geolocation-cgi-$(GEOLOCATION_CGI_VERSION).tar.gz
GEOLOCATION_CGI_LICENSE = MIT
GEOLOCATION_CGI_LICENSE_FILES = LICENSE
GEOLOCATION_CGI_DEPENDENCIES = host-pkgconf libglib2

GEOLOCATION_CGI_WEB_USER = $(call qstrip,$(BR2_PACKAGE_GEOLOCATION_CGI_WEB_USER))
# The directory of the streams' lock files, under /run: the program's and the init script's
# (S20geolocation-cgi), from here alone.
GEOLOCATION_CGI_SLOT_DIR = /run/geolocation-cgi
# The device's page goes into /usr/share/geolocation-cgi/www (the build's default, with a
# cgi-bin link in it to the programs): make it the web server's document root, as the example
# configs do (Buildroot's lighttpd serves /var/www).
GEOLOCATION_CGI_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DGEO_CGI_DIR=/usr/lib/cgi-bin \
	-DGEO_WWW_DIR=share/geolocation-cgi/www \
	-DGEO_WEB_USER=$(GEOLOCATION_CGI_WEB_USER) \
	-DGEO_STREAM_SLOT_DIR=$(GEOLOCATION_CGI_SLOT_DIR) \
	-DGEO_DBUS_POLICY_DIR=share/dbus-1/system.d

ifeq ($(BR2_PACKAGE_GEOLOCATION_CGI_FASTCGI),y)
GEOLOCATION_CGI_CONF_OPTS += -DGEO_FASTCGI=ON
else
GEOLOCATION_CGI_CONF_OPTS += -DGEO_FASTCGI=OFF
endif

ifeq ($(BR2_INIT_SYSTEMD),y)
GEOLOCATION_CGI_CONF_OPTS += -DGEO_INSTALL_TMPFILES=ON -DGEO_TMPFILES_DIR=lib/tmpfiles.d \
	-DGEO_INSTALL_SYSTEMD_UNITS=ON -DGEO_SYSTEMD_UNIT_DIR=lib/systemd/system
else
GEOLOCATION_CGI_CONF_OPTS += -DGEO_INSTALL_TMPFILES=OFF -DGEO_INSTALL_SYSTEMD_UNITS=OFF
endif

# The store directory, writable by the web server's user, made in the image itself whatever
# the init system (busybox init and sysvinit have no tmpfiles).
define GEOLOCATION_CGI_PERMISSIONS
	/etc/geolocation d 755 $(GEOLOCATION_CGI_WEB_USER) $(GEOLOCATION_CGI_WEB_USER) - - - - -
endef

# The directory of the streams' lock files, under /run, made at every boot: by the tmpfiles line
# with systemd, by an init script with busybox init or sysvinit.
define GEOLOCATION_CGI_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(GEOLOCATION_CGI_PKGDIR)/S20geolocation-cgi \
		$(TARGET_DIR)/etc/init.d/S20geolocation-cgi
	$(SED) 's/@WEB_USER@/$(GEOLOCATION_CGI_WEB_USER)/g' \
		$(TARGET_DIR)/etc/init.d/S20geolocation-cgi
	$(SED) 's|@SLOT_DIR@|$(GEOLOCATION_CGI_SLOT_DIR)|g' \
		$(TARGET_DIR)/etc/init.d/S20geolocation-cgi
endef

$(eval $(cmake-package))
