/*
 * Pins the slots the tool calls: a call through our declarations lands on a
 * fake object whose every slot records its own index. All slots of one fake
 * take the same arguments as the method under test, so a drifted slot is
 * reported instead of corrupting the stack under __stdcall.
 */
#include "library/itunes_interfaces.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

int enteredSlot = -1;
const int slotCount = 64;

template <int N> HRESULT STDMETHODCALLTYPE recordNoArgument(void *)
{
	enteredSlot = N;
	return S_OK;
}

template <int N> HRESULT STDMETHODCALLTYPE recordTwoArguments(void *, void *, void *)
{
	enteredSlot = N;
	return S_OK;
}

template <int N> ULONG STDMETHODCALLTYPE recordRelease(void *)
{
	enteredSlot = N;
	return 0;
}

struct FakeObject {
	void *const *vtable;
};

template <template <int> class Slot, int... N>
const void *const *makeTable(std::integer_sequence<int, N...>)
{
	static const void *const table[] = {reinterpret_cast<const void *>(Slot<N>::fn)...};
	return table;
}

template <int N> struct NoArgument {
	static constexpr HRESULT(STDMETHODCALLTYPE *fn)(void *) = &recordNoArgument<N>;
};
template <int N> struct TwoArguments {
	static constexpr HRESULT(STDMETHODCALLTYPE *fn)(void *, void *, void *) =
		&recordTwoArguments<N>;
};
template <int N> struct Release {
	static constexpr ULONG(STDMETHODCALLTYPE *fn)(void *) = &recordRelease<N>;
};

/* The fake seen as an interface, as COM sees any object: a table pointer first. */
template <class Interface> Interface *as(FakeObject *fake)
{
	void *object = fake;
	return static_cast<Interface *>(object);
}

template <template <int> class Slot> FakeObject fakeWith()
{
	FakeObject fake;
	fake.vtable = const_cast<void *const *>(makeTable<Slot>(std::make_integer_sequence<int, slotCount>()));
	return fake;
}

} // namespace

TEST(VtableSlots, CreatePlaylistIs24)
{
	FakeObject fake = fakeWith<TwoArguments>();
	IITPlaylist *playlist = nullptr;
	enteredSlot = -1;
	as<IiTunes>(&fake)->CreatePlaylist(nullptr, &playlist);
	EXPECT_EQ(enteredSlot, 24);
}

TEST(VtableSlots, UpdateIPodIs27)
{
	FakeObject fake = fakeWith<NoArgument>();
	enteredSlot = -1;
	as<IiTunes>(&fake)->UpdateIPod();
	EXPECT_EQ(enteredSlot, 27);
}

TEST(VtableSlots, AddFileIs30)
{
	FakeObject fake = fakeWith<TwoArguments>();
	IITOperationStatus *status = nullptr;
	enteredSlot = -1;
	as<IITUserPlaylist>(&fake)->AddFile(nullptr, &status);
	EXPECT_EQ(enteredSlot, 30);
}

TEST(VtableSlots, QueryInterfaceIs0AndReleaseIs2)
{
	FakeObject fake = fakeWith<TwoArguments>();
	void *object = nullptr;
	enteredSlot = -1;
	as<IITPlaylist>(&fake)->QueryInterface(IID_IITUserPlaylist, &object);
	EXPECT_EQ(enteredSlot, 0);
	FakeObject releasing = fakeWith<Release>();
	enteredSlot = -1;
	as<IITPlaylist>(&releasing)->Release();
	EXPECT_EQ(enteredSlot, 2);
}
