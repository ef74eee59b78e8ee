#!/usr/bin/env python3
"""Prints every item of the session bus's Secret Service, one JSON object a line: its label, attributes and
secret (as text). For tests that look at what an application stored in a keyring of their own."""
import json

import dbus

SERVICE = "org.freedesktop.secrets"
PROPERTIES = "org.freedesktop.DBus.Properties"


def main():
    bus = dbus.SessionBus()
    service_object = bus.get_object(SERVICE, "/org/freedesktop/secrets")
    service = dbus.Interface(service_object, "org.freedesktop.Secret.Service")
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    collections = dbus.Interface(service_object, PROPERTIES).Get("org.freedesktop.Secret.Service", "Collections")
    for collection in collections:
        items = dbus.Interface(bus.get_object(SERVICE, collection), PROPERTIES).Get(
            "org.freedesktop.Secret.Collection", "Items")
        if not items:
            continue
        secrets = service.GetSecrets(items, session)
        for item in items:
            properties = dbus.Interface(bus.get_object(SERVICE, item), PROPERTIES)
            secret = secrets.get(item)
            print(json.dumps({
                "label": str(properties.Get("org.freedesktop.Secret.Item", "Label")),
                "attributes": {str(k): str(v) for k, v in
                               properties.Get("org.freedesktop.Secret.Item", "Attributes").items()},
                "secret": bytes(secret[2]).decode("utf-8", "replace") if secret else "",
            }))


if __name__ == "__main__":
    main()
