"""The Python module against the programs and the library: values as zel-to-mmit
gives them, files written as the library writes them, and the errors of bad files."""

import errno
import gc
import os
import subprocess
import tempfile
import unittest

import numpy as np

import varnel

BIN = os.environ["VARNEL_BIN_DIR"]


def run(program, *arguments):
    subprocess.run([os.path.join(BIN, program), *map(str, arguments)], check=True)


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.dir = cls.scratch.name
        # Of odd sizes, with interior points and escaped ones.
        cls.frame = os.path.join(cls.dir, "frame.zel")
        run("zel-render", 37, 23, -0.75, 0.1, 2.5, 200, cls.frame)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class Values(Fixture):
    def test_values_are_those_of_zel_to_mmit(self):
        # The frame with terms that the renderer does not write: other than
        # 1 at interior points, which must still read as maxiter, and a NaN.
        with open(self.frame, "rb") as f:
            data = bytearray(f.read())
        points = 37 * 23
        counts = np.frombuffer(data, "<i4", points, 11)
        start = len(data) - 4 * points
        terms = np.frombuffer(data, "<f4", points, start).copy()
        terms[counts == 200] = 0.5
        terms[points // 2 + 3] = np.nan
        data[start:] = terms.tobytes()
        odd = self.path("odd.zel")
        with open(odd, "wb") as f:
            f.write(data)
        mmit = self.path("odd.mmit")
        run("zel-to-mmit", odd, mmit)
        with open(mmit, "rb") as f:
            size = np.frombuffer(f.read(8), "<i4")
            expected = np.frombuffer(f.read(), "<f8").reshape(size[1], size[0])
        field = varnel.load(odd)
        self.assertEqual((field.width, field.height, field.maxiter, field.iterdiv), (37, 23, 200, 1))
        # Bit for bit, row by row as the mmit file lies.
        self.assertEqual(field.values.T.astype("<f8").tobytes(), expected.tobytes())
        self.assertTrue((field.values == field.maxiter).any() and (field.values < field.maxiter).any())

    def test_arrays_are_views_of_the_mapping_that_keep_the_field(self):
        counts = varnel.load(self.frame).counts
        gc.collect()
        # The counts of a mapped file start at byte 11: unaligned, not copied.
        self.assertFalse(counts.flags.owndata)
        self.assertFalse(counts.flags.aligned)
        self.assertFalse(counts.flags.writeable)
        with open(self.frame, "rb") as f:
            f.seek(11)
            self.assertEqual(counts.tobytes(), f.read(4 * 37 * 23))
        self.assertEqual(counts.shape, (37, 23))

    def test_set_stores_what_values_reads(self):
        field = varnel.load(self.frame)
        terms = field.terms
        cases = [(0, 0, 5.75), (36, 22, 200), (36, 0, 250.0), (0, 22, 0.25), (5, 7, -3.5), (9, 9, float("nan"))]
        for i, j, value in cases:
            field.set(i, j, value)
        values = field.values
        for i, j, value in cases:
            expected = min(value, 200) if value == value else value
            np.testing.assert_equal(values[i, j], expected)
        # The view taken before shows the points stored since.
        self.assertEqual(terms[0, 0], np.float32(0.25))
        with self.assertRaises(IndexError):
            field.set(37, 0, 1)
        with self.assertRaises(IndexError):
            field.set(0, -1, 1)


class Files(Fixture):
    def test_save_and_load_keep_every_byte(self):
        copy = self.path("copy.zel")
        varnel.load(self.frame).save(copy)
        with open(self.frame, "rb") as a, open(copy, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_created_field_round_trip(self):
        keys = [(255, 128, 0), (0, 0, 0), (1, 2, 3)]
        field = varnel.create(3, 2, 100, iterdiv=4, keys=keys)
        np.testing.assert_equal(field.values, np.ones((3, 2)))
        field.set(2, 1, 5.75)
        field.set(0, 1, 100)
        made = self.path("made.zel")
        field.save(made)
        back = varnel.load(made)
        self.assertEqual((back.width, back.height, back.maxiter, back.iterdiv, back.keys), (3, 2, 100, 4, keys))
        np.testing.assert_equal(back.values, [[1, 100], [1, 1], [1, 5.75]])
        again = self.path("again.zel")
        back.save(again)
        with open(made, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_bad_files_raise_with_the_reason(self):
        with open(self.frame, "rb") as f:
            whole = f.read()
        # Cut in the header, in the counts, in the palette and in the terms.
        for size in (0, 2, 9, 11 + 4 * 100, 11 + 4 * 37 * 23 + 9, len(whole) - 1):
            cut = self.path(f"cut-{size}.zel")
            with open(cut, "wb") as f:
                f.write(whole[:size])
            with self.subTest(size=size), self.assertRaises(OSError) as caught:
                varnel.load(cut)
            self.assertEqual(caught.exception.errno, errno.EIO)
            self.assertEqual(caught.exception.filename, cut)
        alien = self.path("alien.zel")
        with open(alien, "wb") as f:
            f.write(b"PNG" + whole[3:])
        for path, reason in ((alien, errno.EINVAL), (self.path("none.zel"), errno.ENOENT)):
            with self.subTest(path=path), self.assertRaises(OSError) as caught:
                varnel.load(path)
            self.assertEqual(caught.exception.errno, reason)
        field = varnel.create(2, 2, 10)
        with self.assertRaises(OSError) as caught:
            field.save(self.path("no-such-folder/out.zel"))
        self.assertEqual(caught.exception.errno, errno.ENOENT)
        self.assertFalse(os.path.exists(self.path("no-such-folder")))

    def test_bad_arguments(self):
        for width, height, keys in ((0, 1, [(0, 0, 0)]), (1, 1, []), (1, 1, [(0, 0, 256)]), (1, 1, [(0, 0)])):
            with self.subTest(width=width, height=height, keys=keys), self.assertRaises(ValueError):
                varnel.create(width, height, 10, keys=keys)


if __name__ == "__main__":
    unittest.main()
