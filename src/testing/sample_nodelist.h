#ifndef WAVECALL_TESTING_SAMPLE_NODELIST_H_
#define WAVECALL_TESTING_SAMPLE_NODELIST_H_

namespace wavecall::testing {

// A small "nodelist.txt" laid out like a real one: header comments, an
// entry before the first zone line, two zones with regions, hosts, hubs,
// Pvt/Hold/Down entries, the internet flags in their real forms, fields
// longer than the search listing's columns, CR LF line ends and the closing
// end-of-file mark.
inline constexpr char kSampleNodelist[] =
    ";A FidoNet Nodelist for Friday, December 18, 2026 -- Day number 352 : "
    "04711\r\n"
    ";A\r\n"
    ";S Test list for the search\r\n"
    "\r\n"
    ",9,Before_Any_Zone,Nowhere,Early_Sysop,-Unpublished-,300,CM\r\n"
    "Zone,1,North_America,Springfield_IL,Zed_Keeper,1-555-555-0100,300,CM,XA,"
    "INA:z1.example.org,IBN\r\n"
    "Region,10,Western_Region,Bakersfield_CA,Rex_Region,-Unpublished-,300,INA:"
    "r10.example.org\r\n"
    "Host,103,Net_103_Host,Fresno_CA,Hank_Host,1-559-555-0103,9600,CM,IBN:"
    "binkp.net103.example\r\n"
    "Hub,100,Valley_Hub,Clovis_CA,Hubert_Smith,000-0-0-0-0,300,CM,INA:hub."
    "example.net,IBN:24555\r\n"
    ",1,Sunny_Side_BBS,Fresno_CA,Ann_Sysop,1-559-555-0001,9600,CM,XA,"
    "IBN:sunny.example.com:24556\r\n"
    "Pvt,2,Private_Place,Madera_CA,Pat_Private,-Unpublished-,300,MO\r\n"
    "Hold,3,Held_Board,Visalia_CA,Holly_Hold,1-559-555-0003,300,CM\r\n"
    "Down,4,Down_Under,Tulare_CA,Dan_Down,1-559-555-0004,300,IP\r\n"
    ",5,Board_Name_Of_Thirty_Two_Characters,Fresno_Metropolitan_Area,Samuel_"
    "Longname_Sysopson,1-559-555-0005,300,CM,INA:bbs5.example.com,IBN\r\n"
    ";\r\n"
    "Zone,2,Europe,Amsterdam_NL,Zoe_Zoner,31-20-555-0000,300,CM,INA:z2.example."
    "nl\r\n"
    "Region,24,Germany,Berlin,Rolf_Region,-Unpublished-,300\r\n"
    "Host,240,Berlin_Net,Berlin,Heinz_Host,49-30-555-0240,300,CM,IBN\r\n"
    ",1,Spree_BBS,Berlin,Greta_Sysop,49-30-555-0001,300,CM,IBN:24556,INA:spree."
    "example.de\r\n"
    "Hub,100,Berlin_Hub,Berlin,Hans_Hub,49-30-555-0100,300,CM\r\n"
    ",34567,Big_Number,Potsdam,Max_Sysop,-Unpublished-,300,CM,IBN:24554\r\n"
    "\x1a";

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_SAMPLE_NODELIST_H_
