'''A PackageKit stand-in for tests: org.freedesktop.PackageKit on the system
bus, whose CreateTransaction makes a transaction object that answers
Resolve, GetUpdates, UpdatePackages and RemovePackages with Package signals
and one Finished signal, or as told when it is to fail.

Parameters (JSON):
  installed      package ids of installed packages ("velmora;1.0.0;amd64;installed")
  also_resolves  package ids that Resolve lists whatever name it is asked for
                 (a backend that answers loosely)
  updates        package ids that GetUpdates offers ("velmora;1.1.0;amd64;debian")
  fail           how one method fails:
                   {"method": "UpdatePackages", "code": 4, "details": "..."}:
                   the ErrorCode signal (when "code" is given), then Finished
                   with "exit" (2, failed, unless told);
                   {"method": "RemovePackages", "refuse": "<D-Bus error name>"}:
                   the call itself answers that error, no signal follows

Every transaction call is kept, also a refused one; the test reads them with
org.freedesktop.PackageKit.Test.Calls(), each "Method flags arg…" (arrays
as their members, booleans as true/false).
'''

import dbus

BUS_NAME = 'org.freedesktop.PackageKit'
MAIN_OBJ = '/org/freedesktop/PackageKit'
MAIN_IFACE = 'org.freedesktop.PackageKit'
TEST_IFACE = 'org.freedesktop.PackageKit.Test'
TRANSACTION_IFACE = 'org.freedesktop.PackageKit.Transaction'
SYSTEM_BUS = True

INFO_INSTALLED = 1
INFO_NORMAL = 5
INFO_UPDATING = 11
INFO_REMOVING = 13
EXIT_SUCCESS = 1
EXIT_FAILED = 2


def load(mock, parameters):
    mock.pk_installed = list(parameters.get('installed', []))
    mock.pk_also_resolves = list(parameters.get('also_resolves', []))
    mock.pk_updates = list(parameters.get('updates', []))
    mock.pk_fail = parameters.get('fail')
    mock.pk_calls = []
    mock.pk_count = 0
    mock.AddProperties(MAIN_IFACE, {
        'VersionMajor': dbus.UInt32(1),
        'VersionMinor': dbus.UInt32(2),
        'BackendName': dbus.String('test'),
    })


def _name(package_id):
    return str(package_id).split(';')[0]


def _record(main, method, *arguments):
    def text(value):
        if isinstance(value, dbus.Boolean):
            return 'true' if value else 'false'
        if isinstance(value, (list, dbus.Array)):
            return ' '.join(str(v) for v in value)
        return str(value)
    main.pk_calls.append(' '.join([method] + [text(a) for a in arguments]))


def _finish(main, transaction, method, packages):
    failing = main.pk_fail and main.pk_fail.get('method') == method
    if failing and 'refuse' in main.pk_fail:
        raise dbus.exceptions.DBusException(main.pk_fail.get('details', 'refused'), name=main.pk_fail['refuse'])
    if failing:
        if 'code' in main.pk_fail:
            transaction.EmitSignal(TRANSACTION_IFACE, 'ErrorCode', 'us',
                                   [dbus.UInt32(main.pk_fail['code']), main.pk_fail.get('details', 'failed')])
    else:
        for info, package_id in packages:
            transaction.EmitSignal(TRANSACTION_IFACE, 'Package', 'uss',
                                   [dbus.UInt32(info), package_id, 'Disk maintenance'])
    exit_code = main.pk_fail.get('exit', EXIT_FAILED) if failing else EXIT_SUCCESS
    transaction.EmitSignal(TRANSACTION_IFACE, 'Finished', 'uu', [dbus.UInt32(exit_code), dbus.UInt32(12)])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def CreateTransaction(self):
    self.pk_count += 1
    path = '/%d_test' % self.pk_count
    main = self

    def resolve(transaction, flags, names):
        _record(main, 'Resolve', flags, names)
        found = [(INFO_INSTALLED, i) for i in main.pk_installed if _name(i) in [str(n) for n in names]]
        found += [(INFO_INSTALLED, i) for i in main.pk_also_resolves]
        _finish(main, transaction, 'Resolve', found)

    def get_updates(transaction, flags):
        _record(main, 'GetUpdates', flags)
        _finish(main, transaction, 'GetUpdates', [(INFO_NORMAL, i) for i in main.pk_updates])

    def update_packages(transaction, flags, ids):
        _record(main, 'UpdatePackages', flags, ids)
        _finish(main, transaction, 'UpdatePackages', [(INFO_UPDATING, i) for i in ids])

    def remove_packages(transaction, flags, ids, allow_deps, autoremove):
        _record(main, 'RemovePackages', flags, ids, allow_deps, autoremove)
        _finish(main, transaction, 'RemovePackages', [(INFO_REMOVING, i) for i in ids])

    self.AddObject(path, TRANSACTION_IFACE, {}, [
        ('Resolve', 'tas', '', resolve),
        ('GetUpdates', 't', '', get_updates),
        ('UpdatePackages', 'tas', '', update_packages),
        ('RemovePackages', 'tasbb', '', remove_packages),
    ])
    return dbus.ObjectPath(path)


@dbus.service.method(TEST_IFACE, in_signature='', out_signature='as')
def Calls(self):
    return dbus.Array(self.pk_calls, signature='s')
