#pragma once
// Names for the list boxes that a screen reader can say. On Linux the toolkit names a
// list box after its current item and leaves its label to a relation, so "2048" is
// all that is heard. Once installed, a list box is named by its explicit accessible
// name, else by the label whose buddy it is, else by its current item, as before; its
// current item stays its value.

void install_accessible_list_names();
