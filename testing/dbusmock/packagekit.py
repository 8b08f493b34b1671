'''A PackageKit stand-in for tests: org.freedesktop.PackageKit on the system
bus, whose CreateTransaction makes a transaction object that answers
Resolve, GetUpdates, UpdatePackages and RemovePackages with Package signals
and one Finished signal, or an ErrorCode signal before Finished when told to
fail.

Parameters (JSON):
  installed  package ids of installed packages ("velmora;1.0.0;amd64;installed")
  updates    package ids that GetUpdates offers ("velmora;1.1.0;amd64;debian")
  fail       {"method": "UpdatePackages", "code": 4, "details": "..."}: that
             method reports the error and finishes with exit 2 (failed)

Every transaction call is kept; the test reads them with
org.freedesktop.PackageKit.Test.Calls(), each "Method arg arg…".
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


def _finish(main, transaction, method, packages):
    failing = main.pk_fail and main.pk_fail.get('method') == method
    if failing:
        transaction.EmitSignal(TRANSACTION_IFACE, 'ErrorCode', 'us',
                               [dbus.UInt32(main.pk_fail.get('code', 1)), main.pk_fail.get('details', 'failed')])
    else:
        for info, package_id in packages:
            transaction.EmitSignal(TRANSACTION_IFACE, 'Package', 'uss',
                                   [dbus.UInt32(info), package_id, 'Disk maintenance'])
    transaction.EmitSignal(TRANSACTION_IFACE, 'Finished', 'uu',
                           [dbus.UInt32(EXIT_FAILED if failing else EXIT_SUCCESS), dbus.UInt32(12)])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def CreateTransaction(self):
    self.pk_count += 1
    path = '/%d_test' % self.pk_count
    main = self

    def resolve(transaction, flags, names):
        main.pk_calls.append('Resolve ' + ' '.join(str(n) for n in names))
        found = [(INFO_INSTALLED, i) for i in main.pk_installed if _name(i) in [str(n) for n in names]]
        _finish(main, transaction, 'Resolve', found)

    def get_updates(transaction, flags):
        main.pk_calls.append('GetUpdates')
        _finish(main, transaction, 'GetUpdates', [(INFO_NORMAL, i) for i in main.pk_updates])

    def update_packages(transaction, flags, ids):
        main.pk_calls.append('UpdatePackages ' + ' '.join(str(i) for i in ids))
        _finish(main, transaction, 'UpdatePackages', [(INFO_UPDATING, i) for i in ids])

    def remove_packages(transaction, flags, ids, allow_deps, autoremove):
        main.pk_calls.append('RemovePackages ' + ' '.join(str(i) for i in ids))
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
