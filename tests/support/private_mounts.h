#pragma once
// File-system faults that bind even root: a test process that runs in a
// mount namespace of its own may mount small or read-only file systems that
// no other process sees. Each function answers false where the platform or
// the sandbox does not allow it; callers skip then, saying why.

#include <QString>

// Must run first in main(), before any thread exists.
bool enterOwnMountNamespace();
// unshare(CLONE_NEWUSER | otherNamespaces) with this user mapped to root, so
// that the other namespaces need no privileges. Before any thread exists.
bool enterOwnUserNamespace(int otherNamespaces);
// A fresh tmpfs of sizeKiB on the existing folder path.
bool mountSmallFileSystem(const QString &path, int sizeKiB);
// Makes the file system mounted on path read-only or writable again.
bool remountReadOnly(const QString &path, bool readOnly);
bool unmountFileSystem(const QString &path);
